// make_thumbnail on both paths (an even size takes the JPEG path, an odd one
// the RAW path, so seed files reach both whole): the candidate scan, the
// choice of source, the scaled decode, averaging, turning and encoding.
// Whatever it gives must be a thumbnail of the promised size.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvelle::jpeg_fuzz::quiet_logs();
    const char* extension = size % 2 ? "cr3" : "jpg";
    namespace je = norvelle::jpeg_extractor;
    auto result = je::make_thumbnail(std::span<const std::uint8_t>(data, size), extension);
    if (result && (result->width == 0 || result->height == 0 || result->width > je::kThumbnailSide ||
                   result->height > je::kThumbnailSide || result->data.size() < 4))
        __builtin_trap();
    return 0;
}
