// Turning pictures upright: pixel positions against the EXIF definition
// (checked on the decoded source, not on our own encoder's bytes), the
// encoder's fixed settings, and the failures.
#include "jpeg_extractor/orient_jpeg.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>

#include "jpeg_extractor/jpeg_markers.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;

// 48x32 in 16x16 blocks of six different colours: every transform of it looks different.
constexpr int kWidth = 48;
constexpr int kHeight = 32;
constexpr std::array<std::array<std::uint8_t, 3>, 6> kBlockColours = {
    {{220, 30, 30}, {30, 200, 40}, {40, 40, 220}, {230, 220, 40}, {30, 210, 210}, {200, 40, 200}}};

// The colours lie row by row, three blocks across and two down. Pixel (40, 20) falls in row 1,
// column 2, so its index is 1 * 3 + 2 = 5, the last colour; a larger picture would index past the
// array.
Picture asymmetric_picture() {
    return make_picture(kWidth, kHeight, 3, [](int x, int y, std::uint8_t* px) {
        const auto& c = kBlockColours[(y / 16) * 3 + x / 16];
        px[0] = c[0], px[1] = c[1], px[2] = c[2];
    });
}

struct Point {
    int x, y;
};

// Where the stored picture's pixel comes from for each displayed pixel, as EXIF
// describes the orientations (W, H: stored size).
Point source_of(int orientation, int x, int y) {
    // For orientations 5 to 8 the displayed picture is H wide and W high, so x stays below H and y
    // below W, and the swapped results still land inside the stored picture.
    const int W = kWidth, H = kHeight;
    switch (orientation) {
        case 2:
            return {W - 1 - x, y};  // mirrored left to right
        case 3:
            return {W - 1 - x, H - 1 - y};  // upside down
        case 4:
            return {x, H - 1 - y};  // mirrored top to bottom
        case 5:
            return {y, x};  // stored row 0 is the displayed left column
        case 6:
            // Displayed (31, 0), the top right corner, gives {0, 32 - 1 - 31} = (0, 0): the stored
            // origin has moved there, a quarter turn clockwise.
            return {y, H - 1 - x};  // stored row 0 is the displayed right column
        case 7:
            return {W - 1 - y, H - 1 - x};  // row 0 right, column 0 bottom
        case 8:
            return {W - 1 - y, x};  // row 0 left, column 0 bottom
        default:
            return {x, y};
    }
}

// Expected pixels come from the decoded source, so the loss of the first encoding is on both sides
// of the comparison and the tolerance has to cover just the second one.
TEST(OrientJpeg, EveryOrientationPutsPixelsWhereExifSays) {
    const Bytes source_jpeg = encode_jpeg(asymmetric_picture());
    const Picture source = decode_jpeg(source_jpeg);
    for (std::uint32_t orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        auto turned = orient_jpeg(PreviewJpeg{source_jpeg, kWidth, kHeight}, orientation);
        ASSERT_TRUE(turned) << turned.error().message;
        // Orientations 5 to 8 exchange rows and columns, so 48x32 must be reported as 32x48.
        const bool swaps = orientation >= 5;
        EXPECT_EQ(turned->width, std::uint32_t(swaps ? kHeight : kWidth));
        EXPECT_EQ(turned->height, std::uint32_t(swaps ? kWidth : kHeight));
        // Orientation 1 must hand back the very same bytes; there is no second encoding whose
        // pixels would need comparing.
        if (orientation == 1) {
            EXPECT_EQ(turned->data, source_jpeg);
            continue;
        }
        const Picture out = decode_jpeg(turned->data);
        // Fatal checks, because the loops below take their bounds from this size and a wrong one
        // would make source_of point outside the source.
        ASSERT_EQ(out.width, int(turned->width));
        ASSERT_EQ(out.height, int(turned->height));
        // Sample the middle of every 8x8 cell; cells never straddle a colour edge.
        for (int y = 4; y < out.height; y += 8) {
            for (int x = 4; x < out.width; x += 8) {
                // Mirroring shifts a sample by one pixel but keeps it in its cell: x = 4 becomes
                // 47 - 4 = 43, inside 40..47 and so well within one colour block.
                const Point s = source_of(int(orientation), x, y);
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(out.at(x, y)[c], source.at(s.x, s.y)[c], 8) << "at " << x << "," << y;
            }
        }
    }
}

// The input cannot be decoded, so success shows that values outside 2..8 return before decoding.
// The 7x5 size is equally made up and must come back as given.
TEST(OrientJpeg, OtherOrientationsLeaveTheBytesAlone) {
    const Bytes not_even_a_jpeg = text("anything at all");
    for (std::uint32_t orientation : {0u, 1u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(orientation);
        auto same = orient_jpeg(PreviewJpeg{not_even_a_jpeg, 7, 5}, orientation);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->data, not_even_a_jpeg);
        EXPECT_EQ(same->width, 7u);
        EXPECT_EQ(same->height, 5u);
    }
}

// Annex K tables in natural order, and the zig-zag order DQT stores them in.
constexpr std::array<int, 64> kLuminance = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::array<int, 64> kChrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                              24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Entry k is the natural index (row * 8 + column) of the k-th stored coefficient: kZigZag[2] = 8
// is row 1, column 0.
constexpr std::array<int, 64> kZigZag = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                         12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                         35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                         58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The usual libjpeg scaling: quality 90 gives 200 - 2 * 90 = 20 percent, rounded. Luminance 16
// becomes (320 + 50) / 100 = 3 and 99 becomes 20. The lower bound of 1 keeps a divisor from being
// zero, though the smallest entry here, 10, still gives 2.
Bytes quality_90(const std::array<int, 64>& natural) {
    Bytes zigzag;
    for (int k : kZigZag) zigzag.push_back(std::uint8_t(std::max(1, (natural[k] * 20 + 50) / 100)));
    return zigzag;
}

TEST(OrientJpeg, EncodesBaselineQuality90WithoutSubsamplingAndOnlyJfif) {
    struct Case {
        const char* name;
        Picture picture;
        int components;
    };
    const std::vector<Case> cases = {
        {"colour", asymmetric_picture(), 3},
        {"grey",
         make_picture(40, 24, 1, [](int x, int y, std::uint8_t* px) { *px = std::uint8_t(x * 5 + y); }), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The source is encoded at 75, so tables of quality 90 cannot simply have been carried
        // over from it, and orientation 6 forces a new encoding. The stated size of 0x0 must not
        // stop it.
        auto turned = orient_jpeg(PreviewJpeg{encode_jpeg(c.picture, 75), 0, 0}, 6);
        ASSERT_TRUE(turned) << turned.error().message;
        EXPECT_EQ(turned->data[turned->data.size() - 2], 0xFF);
        EXPECT_EQ(turned->data.back(), 0xD9);
        const auto segments = header_segments(turned->data);
        ASSERT_FALSE(segments.empty());
        // Collected across DQT segments, so one segment with two tables and two segments with one
        // each pass alike.
        std::vector<Bytes> tables;
        for (const auto& s : segments) {
            // APP0, DQT, SOF0, DHT and SOS. A progressive frame (0xC2), an ICC profile, a comment
            // or an Exif segment would fail here.
            EXPECT_TRUE(s.code == 0xE0 || s.code == 0xDB || s.code == 0xC0 || s.code == 0xC4 ||
                        s.code == 0xDA)
                << "unexpected marker " << std::hex << int(s.code);
            if (s.code == 0xDB) {
                // An 8-bit table takes 65 bytes, one for precision and id and then 64 values,
                // hence the step and the + 1. Two tables in a 130-byte payload start at 0 and 65.
                for (std::size_t at = 0; at + 65 <= s.payload.size(); at += 65)
                    tables.emplace_back(s.payload.begin() + at + 1, s.payload.begin() + at + 65);
            }
            if (s.code == 0xC0) {
                // Precision, height, width and component count take 6 bytes, then 3 per component:
                // 9 for grey, 15 for colour. Fatal, since the indexing below relies on it.
                ASSERT_EQ(s.payload.size(), 6u + 3 * c.components);
                EXPECT_EQ(s.payload[0], 8);
                EXPECT_EQ(s.payload[5], c.components);
                // The middle byte of a component holds its sampling factors; 0x11 is 1x1, while
                // 4:2:0 colour would usually show 0x22 for the first component.
                for (int k = 0; k < c.components; ++k)
                    EXPECT_EQ(s.payload[6 + 3 * k + 1], 0x11) << "component " << k;
            }
            if (s.code == 0xC4) {
                // The first table is the standard DC luminance table of Annex K.
                const Bytes dc_luminance = bytes({0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0,  0, 0,
                                                  0,    0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
                // 0x00 means DC class, id 0. The table is 1 + 16 counts + 12 symbols = 29 bytes;
                // further tables may follow in the same payload, so just that prefix is compared.
                // Optimised Huffman tables would normally differ.
                if (s.payload[0] == 0x00) {
                    EXPECT_EQ(Bytes(s.payload.begin(), s.payload.begin() + 29), dc_luminance);
                }
            }
        }
        EXPECT_EQ(segments[0].code, 0xE0);
        // JFIF version 1.02, density 1:1 without a unit, no thumbnail.
        EXPECT_EQ(segments[0].payload, bytes({'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
        ASSERT_EQ(tables.size(), std::size_t(c.components == 1 ? 1 : 2));
        EXPECT_EQ(tables[0], quality_90(kLuminance));
        if (c.components == 3) {
            EXPECT_EQ(tables[1], quality_90(kChrominance));
        }
    }
}

TEST(OrientJpeg, Failures) {
    // A quantisation table that the frame header names but nobody defined.
    Bytes corrupt = encode_jpeg(asymmetric_picture());
    // Starts after SOI. From the marker, 2 bytes of marker, 2 of length and 6 of frame fields put
    // the first component at i + 10, so its id, sampling and table selector are at i + 10, i + 11
    // and i + 12.
    for (std::size_t i = 2; i + 12 < corrupt.size(); ++i) {
        if (corrupt[i] == 0xFF && corrupt[i + 1] == 0xC0) {
            corrupt[i + 12] = 3;  // first component's table selector
            break;
        }
    }
    // 900 million pixels exceed 512 MiB (about 537 million bytes) even at one byte per pixel.
    const Bytes too_large = header_only_jpeg(30000, 30000);
    // Four components get through decoding and are refused on encoding, which is why this case
    // expects the other prefix.
    const Bytes cmyk = encode_jpeg(
        make_picture(16, 16, 4, [](int, int, std::uint8_t* px) { px[0] = px[1] = px[2] = px[3] = 9; }));
    struct Case {
        const char* name;
        Bytes data;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"corrupt preview", corrupt, "回転用JPEGのデコード失敗: "},
        {"not a JPEG", text("not a JPEG at all"), "回転用JPEGのデコード失敗: "},
        {"empty", {}, "回転用JPEGのデコード失敗: "},
        {"picture beyond the 512 MiB limit", too_large, "回転用JPEGのデコード失敗: "},
        {"CMYK", cmyk, "回転後のJPEGエンコード失敗: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Orientation 3 forces a decode; with 1 the bad input would be passed through, as the last
        // check of this test shows.
        auto turned = orient_jpeg(PreviewJpeg{c.data, 1, 1}, 3);
        ASSERT_FALSE(turned);
        EXPECT_EQ(turned.error().message.rfind(c.prefix, 0), 0u) << turned.error().message;
        EXPECT_GT(turned.error().message.size(), c.prefix.size())
            << "the decoder's or encoder's own text follows";
    }
    auto untouched = orient_jpeg(PreviewJpeg{corrupt, 48, 32}, 1);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->data, corrupt);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
