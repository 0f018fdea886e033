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

}  // namespace
}  // namespace norvelle::jpeg_extractor
