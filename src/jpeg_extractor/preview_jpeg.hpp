#pragma once
// The picture that leaves the preview extraction: one complete JPEG stream
// (SOI to EOI, plus whatever trailing bytes a received JPEG carried) together
// with the pixel size of exactly these bytes.
#include <cstdint>
#include <vector>

namespace norvelle::jpeg_extractor {

struct PreviewJpeg {
    std::vector<std::uint8_t> data;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

}  // namespace norvelle::jpeg_extractor
