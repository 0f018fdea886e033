#pragma once
// The header walk shared by the EXIF writer and the candidate check of the
// embedded-preview scan: from just after an SOI, segment by segment, up to the
// first SOS or EOI. Internal to the module.
#include <cstddef>
#include <cstdint>
#include <span>

#include "jpeg_extractor/jpeg_markers.hpp"

namespace norvelle::jpeg_extractor::detail {

enum class WalkStatus {
    Reached,           // an SOS or EOI marker was reached; see WalkResult::terminal
    NoImageData,       // end of input or a byte other than 0xFF where a marker must start
    MarkerIncomplete,  // the input ends inside 0xFF fill bytes
    LengthMissing,     // the two-byte length after a marker code is cut off
    LengthInvalid,     // the length is below 2 or runs past the end of the input
    TooLong,           // more steps than the caller allowed
};

struct WalkResult {
    WalkStatus status = WalkStatus::NoImageData;
    std::size_t terminal = 0;        // index of the first 0xFF of the SOS/EOI marker (fill bytes included)
    std::uint8_t terminal_code = 0;  // 0xDA or 0xD9
    bool frame_seen = false;         // a start-of-frame segment came before the terminal marker
    std::size_t steps = 0;           // markers and fill bytes walked over
};

// One header segment: [begin, end) covers its 0xFF fill bytes, marker and
// payload; `code` is its marker code; for segments with a length, the payload
// is [payload, end), else payload == end.
struct Segment {
    std::size_t begin;
    std::size_t payload;
    std::size_t end;
    std::uint8_t code;
};

inline std::uint16_t be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Walks from `pos` (just after an SOI). `max_steps` bounds the work: every
// marker and every fill byte is one step. `on_segment` sees every segment
// before the terminal marker.
template <class OnSegment>
WalkResult walk_segments(std::span<const std::uint8_t> data, std::size_t pos, std::size_t max_steps,
                         OnSegment&& on_segment) {
    const std::size_t n = data.size();
    const std::uint8_t* d = data.data();
    WalkResult result;
    std::size_t steps = 0;
    std::size_t p = pos;
    for (;;) {
        if (p >= n || d[p] != 0xFF) {
            result.status = WalkStatus::NoImageData;
            return result;
        }
        std::size_t q = p + 1;  // first byte after the 0xFF run
        while (q < n && d[q] == 0xFF) ++q;
        steps += q - p;
        result.steps = steps;
        if (steps > max_steps) {
            result.status = WalkStatus::TooLong;
            return result;
        }
        if (q >= n) {
            result.status = WalkStatus::MarkerIncomplete;
            return result;
        }
        const std::uint8_t code = d[q];
        if (code == 0xD9 || code == 0xDA) {
            result.status = WalkStatus::Reached;
            result.terminal = p;
            result.terminal_code = code;
            return result;
        }
        if (code == 0x01 || (code >= 0xD0 && code <= 0xD8)) {
            on_segment(Segment{p, q + 1, q + 1, code});
            p = q + 1;
            continue;
        }
        if (n - q < 3) {
            result.status = WalkStatus::LengthMissing;
            return result;
        }
        const std::size_t length = be16(d + q + 1);
        if (length < 2 || length > n - (q + 1)) {
            result.status = WalkStatus::LengthInvalid;
            return result;
        }
        if (is_frame_marker(code)) result.frame_seen = true;
        on_segment(Segment{p, q + 3, q + 1 + length, code});
        p = q + 1 + length;
    }
}

}  // namespace norvelle::jpeg_extractor::detail
