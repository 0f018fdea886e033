#pragma once
// HEIF pictures (the HEVC stills cameras shoot: .hif, .heif, .heic), decoded
// with libheif and its libde265 decoder (scripts/heif-deps, windows-deps).
//
// The picture is the file's primary image with its transformative properties
// applied in the file's order: clean aperture, rotation (irot), mirror
// (imir), as HEIF (ISO/IEC 23008-12) makes them part of the image and
// libheif applies them by default. The Exif Orientation tag of a HEIF file
// is not a transform of its own: HEIF and MIAF readers take the orientation
// from irot/imir, and writers that keep the tag (cameras, libheif's heif-enc)
// keep it matching them. Turning by it too would turn twice; it is ignored,
// and the forwarded JPEG says Orientation 1.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"

namespace norvelle::jpeg_extractor {

// A side longer than this is refused before anything is decoded (libheif
// checks it against the file's declared sizes, tiles included).
inline constexpr int kMaxHeifSide = 16384;
// The primary image may have at most this many pixels: the largest camera
// pictures (102 megapixels) with room. The decoded RGB takes 3 bytes a pixel
// at 8 bits, 6 above; libheif holds the decoded planes and, for a rotation,
// a second copy besides, so a picture at the limit costs about 2 GB at most.
inline constexpr std::uint64_t kMaxHeifPixels = 120'000'000;

// "hif", "heif" and "heic" (the extension in ASCII lower case, no dot).
bool is_heif_extension(std::string_view extension);

// The forwarded JPEG of a HEIF file: the primary image upright, at 8 bits
// (deeper pictures mapped as heif_tone.hpp says), quality 90, with the
// shooting EXIF of its Exif item. Blocking and CPU-bound.
Result<PreviewJpeg> heif_preview(std::span<const std::uint8_t> file);

// The log thumbnail: from the smallest thumbnail item of the primary image
// that is at least twice max_side on its long side and has the primary
// image's framing, otherwise from the primary image. Upright.
Result<PreviewJpeg> heif_thumbnail(std::span<const std::uint8_t> file, std::uint32_t max_side);

}  // namespace norvelle::jpeg_extractor
