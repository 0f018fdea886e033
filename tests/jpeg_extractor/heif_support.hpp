#pragma once
// HEIF fixtures for the tests: real files made with Debian's heif-enc (a test
// tool only: the program links its own libheif), and box edits heif-enc
// cannot make.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace norvelle::jpeg_test {

// heif-enc on a JPEG or PNG; `options` are more of its options ("-b 10",
// "--transfer_characteristic 16", "-t 320"). Fails the test and gives an
// empty buffer when heif-enc is missing or fails.
Bytes heif_encode(const std::filesystem::path& input, const std::string& options, const std::string& name);

// The 8-bit sRGB `picture` as a 16-bit PNG whose samples follow `curve`
// ("sdr", "pq" or "hlg": deep_png.py), with `exif_tiff` in an eXIf chunk
// when not empty.
std::filesystem::path deep_png(const Picture& picture, const std::string& curve, const Bytes& exif_tiff,
                               const std::string& name);

// The file with the irot and imir properties that turn its stored primary
// image as EXIF `orientation` (2 to 8) says, in the order and with the axes
// libheif writes them (and, with `thumbnails`, its thumbnail items too).
// The item locations after the metadata box move with it. None when the
// file's boxes are not laid out as heif-enc writes them.
std::optional<Bytes> with_transforms(const Bytes& heif, int orientation, bool thumbnails = false);

// The file with `properties` (whole boxes) added to its primary image (and,
// with `thumbnails`, its thumbnail items), after those it has.
std::optional<Bytes> with_properties(const Bytes& heif, const std::vector<Bytes>& properties,
                                     bool thumbnails = false);
// A colr box of type nclx, full range.
Bytes nclx_box(std::uint16_t primaries, std::uint16_t transfer, std::uint16_t matrix);

// Every ispe (image size) property of the file set to width x height.
Bytes with_declared_size(Bytes heif, std::uint32_t width, std::uint32_t height);

}  // namespace norvelle::jpeg_test
