// extract_preview on the JPEG path: completeness, size, orientation from the
// upload's EXIF, decode and re-encode, the new EXIF segment.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/extract_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvelle::jpeg_fuzz::quiet_logs();
    auto result = norvelle::jpeg_extractor::extract_preview(std::span<const std::uint8_t>(data, size), "jpg");
    if (result && (result->width == 0 || result->height == 0)) __builtin_trap();
    return 0;
}
