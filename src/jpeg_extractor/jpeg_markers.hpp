#pragma once
// Reading the marker structure of JPEG streams: where a stream ends and how
// large its frame is. Both work on untrusted bytes and never read outside them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace norvelle::jpeg_extractor {

struct JpegDimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const JpegDimensions&, const JpegDimensions&) = default;
};

struct JpegEnd {
    bool found = false;
    std::size_t position = 0;  // index of the 0xFF of FF D9 when found
};

// Searches for the EOI that closes the stream whose SOI is at `start`. Segments
// with a length are skipped whole, so an EOI inside an APP segment (an EXIF
// thumbnail) is never taken for the end; entropy-coded data is scanned byte by
// byte, stepping over stuffed bytes and restart markers.
JpegEnd find_jpeg_end(std::span<const std::uint8_t> data, std::size_t start);

// Width and height of the first start-of-frame with non-zero dimensions,
// found by walking the header segments from SOI. None when the buffer does not
// begin with SOI, when the walk breaks or when it reaches image data first.
std::optional<JpegDimensions> read_jpeg_dimensions(std::span<const std::uint8_t> jpeg);

// What decoding a stream costs, read from its markers alone: the first
// frame's size, how many scans (SOS markers) follow, and the blocks those
// scans pass over together (a scan passes over every 8x8 block of each
// component it names, so a progressive stream of many scans over a large
// frame costs their product). Header segments are skipped by their lengths,
// entropy-coded data byte by byte; a length below 2 is read as libjpeg reads
// it (an empty segment). The walk ends at EOI, at the end of the buffer or at
// a segment whose length runs past it.
struct JpegWork {
    JpegDimensions dimensions;  // zero when no frame with a size was found
    std::uint64_t scans = 0;
    std::uint64_t block_scans = 0;
};
JpegWork read_jpeg_work(std::span<const std::uint8_t> jpeg);

// True for the start-of-frame marker codes (every SOFn except DHT, JPG and DAC).
constexpr bool is_frame_marker(std::uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

}  // namespace norvelle::jpeg_extractor
