#pragma once
// How EXIF orientation 2 to 8 moves pixels: where each pixel of the upright
// picture comes from in the stored one.
#include <cstddef>
#include <cstdint>

namespace norvelle::jpeg_extractor {

// Where output pixel (x, y) comes from: source index = base + x * dx + y * dy
// (in pixels), for the turned picture of out_width x out_height.
struct Mapping {
    std::ptrdiff_t base, dx, dy;
    std::uint32_t out_width, out_height;
};

inline Mapping mapping_for(std::uint32_t orientation, std::uint32_t w, std::uint32_t h) {
    const std::ptrdiff_t W = w, H = h;
    switch (orientation) {
        case 2:  // mirror horizontally
            return {W - 1, -1, W, w, h};
        case 3:  // rotate by 180 degrees
            return {(H - 1) * W + W - 1, -1, -W, w, h};
        case 4:  // mirror vertically
            return {(H - 1) * W, 1, -W, w, h};
        case 5:  // rotate by 90 degrees clockwise, then mirror horizontally: transpose
            return {0, W, 1, h, w};
        case 6:  // rotate by 90 degrees clockwise
            return {(H - 1) * W, -W, 1, h, w};
        case 7:  // rotate by 270 degrees clockwise, then mirror horizontally: transverse
            return {(H - 1) * W + W - 1, -W, -1, h, w};
        case 8:  // rotate by 270 degrees clockwise
            return {W - 1, W, -1, h, w};
        default:
            return {0, 1, W, w, h};
    }
}

}  // namespace norvelle::jpeg_extractor
