// The decode limits on small hand-made streams: a stream beyond them is
// refused from its markers wherever the program would hand it to libjpeg (a
// JPEG upload, turned or not, its thumbnail, a RAW file's preview), and
// pictures within them, progressive ones included, still come out.
#include "jpeg_extractor/decode_limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/orient_jpeg.hpp"
#include "jpeg_extractor/thumbnail.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;

// The payload for an APP1 segment: a TIFF block whose first directory holds just tag 0x0112, the
// Exif orientation. The marker and length are left to whoever embeds it.
Bytes orientation_app1(std::uint16_t orientation) {
    TiffSpec layout;
    layout.ifd0 = {short_entry(0x0112, orientation)};
    return exif_app1(build_tiff(layout));
}

// Structure only: SOI, the orientation, a progressive frame (grey or three
// components, none subsampled), `scans` scans of a few entropy bytes each, EOI.
Bytes stream(std::uint16_t width, std::uint16_t height, int components, int scans,
             std::uint16_t orientation = 1) {
    // JPEG stores 16-bit fields high byte first and puts height before width: 40000 wide becomes
    // 0x9C, 0x40.
    Bytes frame_payload = bytes({8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, components});
    Bytes scan_payload = bytes({components});
    for (int c = 1; c <= components; ++c) {
        // Sampling 0x11 gives each component full resolution, so blocks per component follow
        // straight from the picture's size.
        frame_payload = frame_payload + bytes({c, 0x11, 0});
        scan_payload = scan_payload + bytes({c, 0x00});
    }
    // Spectral range 0 to 0 with no approximation bits: each scan declares itself a DC scan, and
    // repeating it adds scans at very little cost in bytes.
    scan_payload = scan_payload + bytes({0, 0, 0});
    Bytes out = bytes({0xFF, 0xD8}) + segment(0xE1, orientation_app1(orientation)) +
                segment(0xDB, Bytes(65, 1)) + segment(0xC2, frame_payload);
    // 0xFF, 0x00 is a stuffed data byte, not a marker, so a scan counter has to step over it to
    // find the next real one.
    for (int s = 0; s < scans; ++s) out = out + segment(0xDA, scan_payload) + bytes({0x12, 0xFF, 0x00, 0x34});
    return out + bytes({0xFF, 0xD9});
}

// The filler on both sides holds no 0xFF, so the only JPEG markers in the result are the preview's
// own.
Bytes in_raw_file(const Bytes& preview) {
    return text("RAWFILE") + Bytes(300, 0x11) + preview + Bytes(300, 0x22);
}

bool contains(const std::string& message, const std::string& part) {
    return message.find(part) != std::string::npos;
}

// Each case breaks exactly one limit, so the expected reason is unambiguous. 12000x12000 at 50
// scans stays under the pixel and scan limits, but its 1500 x 1500 = 2250000 blocks times 50 make
// 112500000. 40000x1000 is only 40 million pixels and fails on its long side alone.
TEST(DecodeLimits, AStreamBeyondThemIsRefusedWhereverItWouldBeDecoded) {
    const struct {
        const char* name;
        std::uint16_t width, height;
        int components, scans;
        std::string reason;
    } cases[] = {
        {"3000 scans of a small picture", 64, 64, 1, 3000, "JPEGのスキャン数が多すぎます（3000、上限 100）"},
        {"50 scans over 12000x12000 (112 million blocks x scans)", 12000, 12000, 1, 50,
         "JPEGの復号の作業量が多すぎます（ブロック数×スキャン数 112500000、上限 100000000）"},
        {"a header that claims 23000x23000", 23000, 23000, 3, 1,
         "JPEGが大きすぎます（23000x23000、上限 160000000 画素）"},
        {"a side longer than any panorama", 40000, 1000, 3, 1,
         "JPEGが大きすぎます（40000x1000、長辺の上限 32768 画素）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes plain = stream(c.width, c.height, c.components, c.scans, 1);
        const Bytes turned = stream(c.width, c.height, c.components, c.scans, 6);
        // Even 3000 scans take about 14 bytes each, some 42000 in all, so file size gives no hint
        // of the decoding cost.
        ASSERT_LT(turned.size(), 64u << 10) << "a small file";

        // An upload is not forwarded, turned or not, and says why.
        for (const Bytes* upload : {&plain, &turned}) {
            auto preview = extract_preview(*upload, "jpg");
            // The sizes are read only when the assertion fails, which is when a preview exists;
            // the error below is read only when none does.
            ASSERT_FALSE(preview) << "forwarded " << preview->width << "x" << preview->height;
            EXPECT_EQ(preview.error().message, c.reason);
        }
        // Nor a RAW file's preview.
        auto from_raw = extract_preview(in_raw_file(turned), "nef");
        ASSERT_FALSE(from_raw);
        EXPECT_EQ(from_raw.error().message, c.reason);
        // The turn and the thumbnail refuse it themselves.
        auto oriented = reencode_oriented(turned, 6);
        ASSERT_FALSE(oriented);
        // The reason need only appear within the message here, whereas extract_preview must return
        // it word for word.
        EXPECT_TRUE(contains(oriented.error().message, c.reason)) << oriented.error().message;
        auto thumbnail = make_thumbnail(turned, "jpg");
        ASSERT_FALSE(thumbnail);
        EXPECT_TRUE(contains(thumbnail.error().message, c.reason)) << thumbnail.error().message;
    }
}

// Pairs on either side of each limit, to catch an off-by-one: 16000x10001 is 160016000 pixels, one
// row past 160 million. For the work limit, 2250000 grey blocks give 99000000 at 44 scans and
// 101250000 at 45.
TEST(DecodeLimits, EachLimitIsTheLastValueAllowed) {
    const struct {
        const char* name;
        Bytes jpeg;
        bool allowed;
    } cases[] = {
        {"the largest sensor, 14204x10652", stream(14204, 10652, 3, 1), true},
        {"160 million pixels and one more row", stream(16000, 10001, 3, 1), false},
        {"a 32768 pixel panorama", stream(32768, 2000, 3, 1), true},
        {"one pixel longer", stream(32769, 2000, 3, 1), false},
        {"100 scans", stream(64, 64, 1, 100), true},
        {"101 scans", stream(64, 64, 1, 101), false},
        {"44 scans over 12000x12000 grey (99 million)", stream(12000, 12000, 1, 44), true},
        {"45 scans over it (101 million)", stream(12000, 12000, 1, 45), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto checked = check_jpeg_decode(c.jpeg);
        // An unexpected pass leaves no error to read, hence the empty string.
        EXPECT_EQ(checked.has_value(), c.allowed) << (checked ? "" : checked.error().message);
    }
}

TEST(DecodeLimits, AProgressivePictureWithinThemIsTurnedAndGetsItsThumbnail) {
    const Picture picture = make_picture(64, 48, 3, [](int x, int y, std::uint8_t* px) {
        // The factors keep the gradients within a byte: at most 63 * 4 = 252 and 47 * 5 = 235.
        px[0] = std::uint8_t(x * 4), px[1] = std::uint8_t(y * 5), px[2] = 90;
    });
    const Bytes progressive = insert_after_soi(encode_jpeg(picture, 90, true), orientation_app1(6));
    // Guards the premise: the picture must really have several scans, yet far fewer than the 100
    // allowed.
    ASSERT_EQ(read_jpeg_work(progressive).scans, 10u) << "libjpeg's usual progression";

    auto preview = extract_preview(progressive, "jpg");
    ASSERT_TRUE(preview) << preview.error().message;
    // Orientation 6 is a quarter turn, so 64x48 comes out as 48x64.
    EXPECT_EQ(preview->width, 48u);
    EXPECT_EQ(preview->height, 64u);
    // Decodes the returned bytes too, since the reported width alone would not show that the
    // pixels were turned.
    EXPECT_EQ(decode_jpeg(preview->data).width, 48);

    auto thumbnail = make_thumbnail(progressive, "jpg");
    ASSERT_TRUE(thumbnail) << thumbnail.error().message;
    EXPECT_EQ(thumbnail->width, 48u);
    EXPECT_EQ(thumbnail->height, 64u);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
