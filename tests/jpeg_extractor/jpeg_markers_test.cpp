// The two marker readers on hand-made streams: where each structural rule
// decides the answer.
#include "jpeg_extractor/jpeg_markers.hpp"

#include <gtest/gtest.h>

#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;

struct EndCase {
    const char* name;
    Bytes data;
    std::size_t start;
    bool found;
    std::size_t position;  // checked when found
};

const Bytes kThumbnail = bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02, 0xFF, 0xD9});

std::vector<EndCase> end_cases() {
    const Bytes plain = header_only_jpeg(640, 480);
    const Bytes with_thumbnail = header_only_jpeg(640, 480, exif_app1(kThumbnail));
    return {
        {"plain stream", plain, 0, true, plain.size() - 2},
        {"EOI inside an APP1 thumbnail is skipped with its segment", with_thumbnail, 0, true,
         with_thumbnail.size() - 2},
        {"thumbnail's EOI alone does not end a cut stream",
         Bytes(with_thumbnail.begin(), with_thumbnail.end() - 2), 0, false, 0},
        {"stuffed bytes, fill bytes and restart markers",
         bytes({0xFF, 0xD8, 0x11, 0xFF, 0x00, 0xFF, 0xD3, 0xFF, 0x01, 0x22, 0xFF, 0xFF, 0xD9}), 0, true, 11},
        {"segment length past the end", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x40, 0x00, 0xFF, 0xD9}), 0, false, 0},
        {"length below 2 steps over the marker only", bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x01, 0xFF, 0xD9}),
         0, true, 6},
        {"marker at the very end without a length", bytes({0xFF, 0xD8, 0x00, 0xFF, 0xE1, 0x00}), 0, false, 0},
        {"start in the middle of a buffer", bytes({0xAA, 0xFF, 0xD9, 0xFF, 0xD8, 0x01, 0xFF, 0xD9, 0x00}), 3,
         true, 6},
        {"no EOI at all", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x02, 0x12, 0x34}), 0, false, 0},
        {"lone FF at the end", bytes({0xFF, 0xD8, 0x12, 0xFF}), 0, false, 0},
        {"start beyond the buffer", bytes({0xFF, 0xD8}), 5, false, 0},
    };
}

TEST(FindJpegEnd, Cases) {
    for (const auto& c : end_cases()) {
        SCOPED_TRACE(c.name);
        const JpegEnd end = find_jpeg_end(c.data, c.start);
        EXPECT_EQ(end.found, c.found);
        if (c.found) {
            EXPECT_EQ(end.position, c.position);
        }
    }
}

struct DimensionCase {
    const char* name;
    Bytes data;
    std::optional<JpegDimensions> expected;
};

Bytes soi() {
    return bytes({0xFF, 0xD8});
}

std::vector<DimensionCase> dimension_cases() {
    const Bytes sos = segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0}));
    return {
        {"baseline frame", header_only_jpeg(6000, 4000), JpegDimensions{6000, 4000}},
        {"progressive frame", soi() + frame(300, 200, 0xC2) + sos, JpegDimensions{300, 200}},
        {"lossless frame", soi() + frame(17, 9, 0xC3) + sos, JpegDimensions{17, 9}},
        {"DHT, JPG and DAC are no frames",
         soi() + frame(5, 5, 0xC4) + frame(6, 6, 0xC8) + frame(7, 7, 0xCC) + frame(8, 9, 0xCF),
         JpegDimensions{8, 9}},
        {"zero width frame is passed over", soi() + frame(0, 100) + frame(120, 80), JpegDimensions{120, 80}},
        {"zero height frame, nothing after", soi() + frame(100, 0) + sos, std::nullopt},
        {"SOS before any frame", soi() + sos + bytes({0x12, 0x34}) + frame(640, 480), std::nullopt},
        {"fill byte between segments", soi() + bytes({0xFF}) + frame(640, 480), std::nullopt},
        {"not starting with SOI", bytes({0xFF, 0xD9}) + frame(640, 480), std::nullopt},
        {"shorter than six bytes", bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00}), std::nullopt},
        {"length below 2", soi() + bytes({0xFF, 0xE0, 0x00, 0x01}) + frame(640, 480), std::nullopt},
        {"frame cut before its width", soi() + bytes({0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02}),
         std::nullopt},
    };
}

TEST(ReadJpegDimensions, Cases) {
    for (const auto& c : dimension_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_jpeg_dimensions(c.data), c.expected);
    }
}

// What the decode limits read: scans are counted across entropy-coded data
// and restart markers, each scan costs the blocks of the components it names
// (subsampled ones fewer), and nothing inside a segment or after EOI counts.
TEST(ReadJpegWork, Cases) {
    // 640x480, luma 2x2 and two chroma components at half size each way.
    const Bytes subsampled = segment(
        0xC2, bytes({8, 480 >> 8, 480 & 0xFF, 640 >> 8, 640 & 0xFF, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
    const Bytes all_three = segment(0xDA, bytes({3, 1, 0, 2, 0x11, 3, 0x11, 0, 0, 0}));
    const Bytes luma = segment(0xDA, bytes({1, 1, 0, 1, 63, 0}));
    const Bytes chroma = segment(0xDA, bytes({1, 3, 0, 1, 63, 0}));
    const Bytes data = bytes({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56});
    const Bytes soi = bytes({0xFF, 0xD8}), eoi = bytes({0xFF, 0xD9});
    const struct {
        const char* name;
        Bytes data;
        JpegWork expected;
    } cases[] = {
        {"baseline: one scan over every block", header_only_jpeg(640, 480), {{640, 480}, 1, 80 * 60 * 3}},
        {"subsampled chroma costs a quarter",
         soi + subsampled + all_three + data + luma + data + chroma + data + eoi,
         {{640, 480}, 3, (4800 + 1200 + 1200) + 4800 + 1200}},
        {"an SOS inside an APP segment is not a scan",
         soi + segment(0xE1, luma) + subsampled + luma + data + eoi,
         {{640, 480}, 1, 4800}},
        {"scans after EOI do not count",
         soi + subsampled + luma + data + eoi + luma + luma + eoi,
         {{640, 480}, 1, 4800}},
        {"a scan before any frame costs nothing known",
         soi + luma + data + subsampled + luma + eoi,
         {{640, 480}, 2, 4800}},
        {"a length below 2 hides no scans (libjpeg reads on after it)",
         soi + subsampled + luma + data + bytes({0xFF, 0xE1, 0x00, 0x00}) + luma + data + eoi,
         {{640, 480}, 2, 9600}},
        {"a segment running past the end ends the walk",
         soi + subsampled + luma + bytes({0xFF, 0xDA, 0x40, 0}),
         {{640, 480}, 1, 4800}},
        {"no SOI", subsampled + luma + eoi, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const JpegWork work = read_jpeg_work(c.data);
        EXPECT_EQ(work.dimensions, c.expected.dimensions);
        EXPECT_EQ(work.scans, c.expected.scans);
        EXPECT_EQ(work.block_scans, c.expected.block_scans);
    }
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
