#pragma once
// How large a picture the program decodes or turns, and how much work one
// JPEG stream may ask of libjpeg. A header that claims 23000x23000 pixels
// takes 400 bytes to write and over a gigabyte to decode; a progressive
// stream may repeat its scans thousands of times, each one a pass over the
// whole picture. Both are refused from the markers, before libjpeg sees them.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.hpp"

namespace norvelle::jpeg_extractor {

// Pixels of the largest picture decoded or turned. The largest camera
// sensor makes 151 megapixels (14204x10652, a medium-format back); 160 leaves
// it room, and its three bytes a pixel (480 MB) still fit the turn's memory.
inline constexpr std::uint64_t kMaxPicturePixels = 160'000'000;
// The longest side: more than twice that sensor's 14204, room for the
// panoramas cameras stitch themselves, and half of what a JPEG header can
// claim (65535).
inline constexpr std::uint32_t kMaxPictureSide = 32768;
// Scans (SOS markers) in one JPEG stream: progressive encoders write about
// ten, a baseline stream one.
inline constexpr std::uint64_t kMaxJpegScans = 100;
// Blocks x scans: every scan passes over each 8x8 block of the components it
// names. The largest picture above, without chroma subsampling (2.5 million
// blocks a component) in a usual ten-scan progressive encoding comes to
// 35 million; this leaves room for 40 full passes over it.
inline constexpr std::uint64_t kMaxJpegBlockScans = 100'000'000;

// Whether a picture of this size may be decoded; `kind` names it in the
// reason ("JPEG", "HEIF").
Status check_picture_size(const char* kind, std::uint64_t width, std::uint64_t height);

// Whether libjpeg may be given `jpeg`: its frame within the picture limits,
// its scans and blocks x scans within theirs, all read from its markers. A
// stream whose frame cannot be found is left to libjpeg, which refuses it.
Status check_jpeg_decode(std::span<const std::uint8_t> jpeg);

// The same for the libjpeg side, where nothing with a destructor may be made:
// false with the reason written to `reason` (cut to `size`, terminated).
bool jpeg_within_decode_limits(std::span<const std::uint8_t> jpeg, char* reason, std::size_t size);

}  // namespace norvelle::jpeg_extractor
