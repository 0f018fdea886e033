#pragma once
// The small picture the logs show for a received picture: upright, at most
// kThumbnailSide pixels on its long side, as a JPEG.
//
// A picture's entropy-coded data must be read whole however small the decoded
// result (scaled decoding saves the transform, not the reading), so the
// source is the smallest JPEG the file holds that still gives a sharp
// thumbnail: a RAW file's smaller preview, or the preview a camera appends to
// its JPEG, when it shows the same framing as the largest one; otherwise the
// largest itself. That one is decoded at 1/8, 1/4 or 1/2 of its size where
// that still covers the thumbnail, and scaled down by area averaging.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"

namespace norvelle::jpeg_extractor {

inline constexpr std::uint32_t kThumbnailSide = 160;

// `file` is the whole received file and `extension` its extension in ASCII
// lower case without the dot, as for extract_preview. Blocking and CPU-bound.
Result<PreviewJpeg> make_thumbnail(std::span<const std::uint8_t> file, std::string_view extension,
                                   std::uint32_t max_side = kThumbnailSide);

// The thumbnail of one JPEG stream, turned by its EXIF `orientation` (1 to 8).
Result<PreviewJpeg> thumbnail_of_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t orientation,
                                      std::uint32_t max_side = kThumbnailSide);

// The thumbnail of an upright picture already decoded: 8-bit RGB, row after
// row `stride` bytes apart.
Result<PreviewJpeg> thumbnail_of_rgb(const unsigned char* rows, std::size_t stride, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t max_side = kThumbnailSide);

}  // namespace norvelle::jpeg_extractor
