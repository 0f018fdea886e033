// The mapping of deep HEIF samples to 8 bits, on code values whose light is
// known: SDR scaled, PQ and HLG reference white near SDR white, grey where
// SDR has it, and highlights compressed without clipping below the peak.
#include "jpeg_extractor/heif_tone.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace norvelle::jpeg_extractor {
namespace {

// 10-bit code values of known light (BT.2100 tables, full range).
constexpr std::uint16_t kPqBlack = 0, kPq100 = 520, kPq203 = 594, kPq1000 = 769, kPq10000 = 1023;
constexpr std::uint16_t kHlg75 = 767;  // HLG reference white, 203 cd/m² on a 1000 cd/m² display

int grey_of(const SampleMap& map, std::uint16_t code) {
    const std::uint16_t in[3] = {code, code, code};
    unsigned char out[3];
    map.map_row(in, 1, out);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
    return out[0];
}

TEST(HeifTone, SdrSamplesAreOnlyScaled) {
    const struct {
        int bits;
        std::uint16_t code;
        int expected;
    } cases[] = {{10, 0, 0},      {10, 1023, 255},  {10, 512, 128}, {10, 4, 1}, {12, 4095, 255},
                 {12, 2048, 128}, {16, 65535, 255}, {10, 2000, 255} /* above the depth: clamped */};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, code " + std::to_string(c.code));
        EXPECT_EQ(grey_of(SampleMap(c.bits, 1, 1), c.code), c.expected);
        EXPECT_EQ(grey_of(SampleMap(c.bits, 2, 2), c.code), c.expected) << "unspecified transfer";
    }
}

TEST(HeifTone, HdrLightLandsWhereAnSdrScreenShowsIt) {
    const SampleMap pq(10, kTransferPq, kPrimariesBt2020);
    const SampleMap hlg(10, kTransferHlg, kPrimariesBt2020);
    EXPECT_TRUE(pq.is_hdr());
    EXPECT_EQ(grey_of(pq, kPqBlack), 0);
    // Reference white: near SDR white, not the 148 a plain scaling gives.
    EXPECT_NEAR(grey_of(pq, kPq203), 243, 4);
    EXPECT_NEAR(grey_of(hlg, kHlg75), 243, 6);
    // 100 cd/m², half of reference white: below the knee, linear light kept
    // (0.49 of white is sRGB 187).
    EXPECT_NEAR(grey_of(pq, kPq100), 187, 4);
    // Highlights: brighter, not yet clipped at 1000 cd/m², white at the peak.
    const int at1000 = grey_of(pq, kPq1000);
    EXPECT_GT(at1000, grey_of(pq, kPq203));
    EXPECT_LT(at1000, 255);
    EXPECT_GE(grey_of(pq, kPq10000), 254);
    // Monotonic over every code value.
    int last = -1;
    for (std::uint16_t v = 0; v < 1024; ++v) {
        const int g = grey_of(pq, v);
        ASSERT_GE(g, last) << v;
        last = g;
    }
}

TEST(HeifTone, WideGamutPrimariesBecomeBt709) {
    // Pure BT.2020 green lies outside BT.709: red and blue go to 0, green stays strong.
    const SampleMap pq(10, kTransferPq, kPrimariesBt2020);
    const std::uint16_t green[3] = {0, kPq203, 0};
    unsigned char out[3];
    pq.map_row(green, 1, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2], 0);
    EXPECT_GT(out[1], 200);
    // Saturated highlights keep their hue: the brightest channel is tone mapped
    // and the others scaled with it.
    const std::uint16_t orange[3] = {kPq1000, kPq203, kPq100};
    const SampleMap narrow(10, kTransferPq, kPrimariesBt709);
    narrow.map_row(orange, 1, out);
    EXPECT_GT(out[0], out[1]);
    EXPECT_GT(out[1], out[2]);
    EXPECT_LT(out[0], 255);
}

TEST(HeifTone, CurveJoinsTheIdentityAtTheKneeAndStaysBelowOne) {
    EXPECT_FLOAT_EQ(tone_curve(0.0f), 0.0f);
    EXPECT_FLOAT_EQ(tone_curve(0.5f), 0.5f);
    EXPECT_FLOAT_EQ(tone_curve(kToneKnee), kToneKnee);
    const float d = 1e-3f;
    EXPECT_NEAR((tone_curve(kToneKnee + d) - tone_curve(kToneKnee)) / d, 1.0f, 0.01f) << "slope at the knee";
    EXPECT_LT(tone_curve(50.0f), 1.0f);
    EXPECT_GT(tone_curve(50.0f), 0.99f);
    EXPECT_FLOAT_EQ(tone_curve(-1.0f), 0.0f);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
