#include "jpeg_extractor/jpeg_markers.hpp"

#include <algorithm>
#include <array>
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

namespace {

// Block counts stop growing here: far beyond any limit, and never wrapping.
constexpr std::uint64_t kCountCeiling = std::uint64_t{1} << 62;

std::uint64_t blocks_across(std::uint64_t samples) {
    return (samples + 7) / 8;
}

// The blocks of each component of a frame segment's payload, by component id.
bool read_frame(const std::uint8_t* s, std::size_t length, JpegDimensions& dims,
                std::array<std::uint64_t, 256>& blocks_of) {
    if (length < 6) return false;
    const std::uint32_t height = detail::be16(s + 1);
    const std::uint32_t width = detail::be16(s + 3);
    const std::size_t count = s[5];
    if (width == 0 || height == 0 || length < 6 + 3 * count) return false;
    int h_max = 1, v_max = 1;
    for (std::size_t c = 0; c < count; ++c) {
        h_max = std::max(h_max, s[6 + 3 * c + 1] >> 4);
        v_max = std::max(v_max, s[6 + 3 * c + 1] & 0x0F);
    }
    for (std::size_t c = 0; c < count; ++c) {
        const auto h = static_cast<std::uint64_t>(std::max(1, s[6 + 3 * c + 1] >> 4));
        const auto v = static_cast<std::uint64_t>(std::max(1, s[6 + 3 * c + 1] & 0x0F));
        const std::uint64_t w =
            (width * h + static_cast<std::uint64_t>(h_max) - 1) / static_cast<std::uint64_t>(h_max);
        const std::uint64_t t =
            (height * v + static_cast<std::uint64_t>(v_max) - 1) / static_cast<std::uint64_t>(v_max);
        blocks_of[s[6 + 3 * c]] = blocks_across(w) * blocks_across(t);
    }
    dims = {width, height};
    return true;
}

}  // namespace

JpegWork read_jpeg_work(std::span<const std::uint8_t> jpeg) {
    JpegWork work;
    const std::size_t n = jpeg.size();
    const std::uint8_t* d = jpeg.data();
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return work;
    std::array<std::uint64_t, 256> blocks_of{};
    bool frame_read = false;
    std::size_t p = 2;
    while (p + 1 < n) {
        if (d[p] != 0xFF) {
            // Entropy-coded data (or stray bytes): on to the next 0xFF.
            const void* hit = std::memchr(d + p, 0xFF, n - p);
            if (hit == nullptr) break;
            p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
            continue;
        }
        const std::uint8_t m = d[p + 1];
        if (m == 0xFF) {  // a fill byte
            p += 1;
            continue;
        }
        if (m == 0xD9) break;
        if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {  // stuffed byte, TEM, RSTn, SOI
            p += 2;
            continue;
        }
        if (n - p < 4) break;
        const std::size_t length = detail::be16(d + p + 2);
        if (length < 2) {
            // libjpeg skips such a segment as if empty and reads on, so the count does too.
            p += 4;
            continue;
        }
        if (length > n - p - 2) break;
        const std::uint8_t* payload = d + p + 4;
        if (is_frame_marker(m) && !frame_read) {
            frame_read = read_frame(payload, length - 2, work.dimensions, blocks_of);
        } else if (m == 0xDA) {
            ++work.scans;
            const std::size_t count = length > 2 ? payload[0] : 0;
            for (std::size_t c = 0; c < count && 1 + 2 * c < length - 2; ++c)
                work.block_scans = std::min(work.block_scans + blocks_of[payload[1 + 2 * c]], kCountCeiling);
        }
        p += 2 + length;
    }
    return work;
}

}  // namespace norvelle::jpeg_extractor
