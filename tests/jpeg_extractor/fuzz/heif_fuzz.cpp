// A HEIF file through both of its roads: the forwarded JPEG (container,
// decode with the transforms, the mapping of deep samples, the encoder, the
// Exif item) and the thumbnail (the choice of a thumbnail item). Whatever
// comes out must be a JPEG of a size the limits allow, and a thumbnail of the
// promised size.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/heif_picture.hpp"
#include "jpeg_extractor/thumbnail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvelle::jpeg_fuzz::quiet_logs();
    namespace je = norvelle::jpeg_extractor;
    const std::span<const std::uint8_t> file(data, size);
    if (auto preview = je::heif_preview(file);
        preview &&
        (preview->width == 0 || preview->height == 0 ||
         std::uint64_t{preview->width} * preview->height > je::kMaxHeifPixels || preview->data.size() < 4))
        __builtin_trap();
    if (auto thumb = je::heif_thumbnail(file, je::kThumbnailSide);
        thumb && (thumb->width == 0 || thumb->height == 0 || thumb->width > je::kThumbnailSide ||
                  thumb->height > je::kThumbnailSide))
        __builtin_trap();
    return 0;
}
