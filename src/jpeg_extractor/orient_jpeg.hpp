#pragma once
// Turning a JPEG upright by its EXIF orientation: decode, transform, encode
// again (baseline, quality 90, no chroma subsampling, JFIF 1.02, no metadata).
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"

namespace norvelle::jpeg_extractor {

// The decoded picture may take at most this much memory.
inline constexpr std::size_t kMaxDecodedBytes = std::size_t{512} << 20;

// Orientation 2 to 8: the picture turned as EXIF defines it, with its new size
// (width and height swap for 5 to 8). Any other orientation: `preview` as it was.
Result<PreviewJpeg> orient_jpeg(PreviewJpeg preview, std::uint32_t orientation);

// Orientation 2 to 8 applied to a borrowed JPEG stream; the caller handles
// the untouched case.
Result<PreviewJpeg> reencode_oriented(std::span<const std::uint8_t> jpeg, std::uint32_t orientation);

}  // namespace norvelle::jpeg_extractor
