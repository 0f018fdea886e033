#include "jpeg_extractor/jpeg_markers.hpp"

#include <cstring>

#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor {

JpegEnd find_jpeg_end(std::span<const std::uint8_t> data, std::size_t start) {
    const std::size_t n = data.size();
    const std::uint8_t* d = data.data();
    if (start > n || n - start < 2) return {};
    std::size_t p = start + 2;
    while (p + 1 < n) {
        if (d[p] != 0xFF) {
            // Entropy-coded data: jump to the next 0xFF that still has a byte after it.
            const void* hit = std::memchr(d + p, 0xFF, n - 1 - p);
            if (hit == nullptr) return {};
            p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        }
        const std::uint8_t m = d[p + 1];
        if (m == 0x00 || m == 0xFF) {
            p += 1;
        } else if (m == 0xD9) {
            return {true, p};
        } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            p += 2;
        } else if (p + 3 < n && detail::be16(d + p + 2) >= 2) {
            p += std::size_t{detail::be16(d + p + 2)} + 2;
        } else {
            p += 2;
        }
    }
    return {};
}

std::optional<JpegDimensions> read_jpeg_dimensions(std::span<const std::uint8_t> jpeg) {
    const std::size_t n = jpeg.size();
    const std::uint8_t* d = jpeg.data();
    if (n < 6 || d[0] != 0xFF || d[1] != 0xD8) return std::nullopt;
    std::size_t i = 2;
    while (i + 3 < n) {
        if (d[i] != 0xFF) return std::nullopt;  // no fill bytes between header segments
        const std::uint8_t m = d[i + 1];
        if (is_frame_marker(m) && i + 8 < n) {
            const std::uint32_t height = detail::be16(d + i + 5);
            const std::uint32_t width = detail::be16(d + i + 7);
            if (width != 0 && height != 0) return JpegDimensions{width, height};
        }
        const std::size_t length = detail::be16(d + i + 2);
        if (length < 2) return std::nullopt;
        i += 2 + length;
    }
    return std::nullopt;
}

}  // namespace norvelle::jpeg_extractor
