// Thumbnails: upright by the file's orientation (checked on decoded pixels),
// made from the smallest embedded JPEG with the picture's framing, never
// enlarged, and failing cleanly on what is no picture.
#include "jpeg_extractor/thumbnail.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>

#include "jpeg_extractor/extract_preview.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
using Colour = std::array<int, 3>;

constexpr Colour kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{40, 40, 220}, kWhite{235, 235, 235};

// Quadrants: red top left, green top right, blue bottom left, white bottom right.
Picture quadrants(int width, int height) {
    return make_picture(width, height, 3, [=](int x, int y, std::uint8_t* px) {
        const Colour& c = y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite);
        px[0] = static_cast<std::uint8_t>(c[0]), px[1] = static_cast<std::uint8_t>(c[1]),
        px[2] = static_cast<std::uint8_t>(c[2]);
    });
}

Picture filled(int width, int height, Colour c) {
    return make_picture(width, height, 3, [=](int, int, std::uint8_t* px) {
        px[0] = static_cast<std::uint8_t>(c[0]), px[1] = static_cast<std::uint8_t>(c[1]),
        px[2] = static_cast<std::uint8_t>(c[2]);
    });
}

Bytes with_orientation(const Bytes& jpeg, int orientation) {
    return insert_after_soi(
        jpeg,
        exif_app1(build_tiff({{short_entry(0x0112, static_cast<std::uint16_t>(orientation))}, {}, {}, {}})));
}

bool near(const std::uint8_t* px, const Colour& c) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(px[i] - c[i]) > 40) return false;
    return true;
}

// The colour of each quadrant of the upright picture, as EXIF defines the
// orientations, for the stored picture above.
struct OrientationCase {
    int orientation;
    bool swaps;  // width and height trade places
    Colour top_left, top_right, bottom_left, bottom_right;
};

TEST(Thumbnail, IsUprightForEveryOrientationAndScaledToTheLongSide) {
    const Bytes stored = encode_jpeg(quadrants(640, 320), 95);
    const OrientationCase cases[] = {
        {1, false, kRed, kGreen, kBlue, kWhite}, {2, false, kGreen, kRed, kWhite, kBlue},
        {3, false, kWhite, kBlue, kGreen, kRed}, {4, false, kBlue, kWhite, kRed, kGreen},
        {5, true, kRed, kBlue, kGreen, kWhite},  {6, true, kBlue, kRed, kWhite, kGreen},
        {7, true, kWhite, kGreen, kBlue, kRed},  {8, true, kGreen, kWhite, kRed, kBlue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        auto thumb = make_thumbnail(with_orientation(stored, c.orientation), "jpg");
        ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
        const Picture p = decode_jpeg(thumb->data);
        EXPECT_EQ(p.width, c.swaps ? 80 : 160);
        EXPECT_EQ(p.height, c.swaps ? 160 : 80);
        EXPECT_EQ(static_cast<int>(thumb->width), p.width);
        EXPECT_EQ(static_cast<int>(thumb->height), p.height);
        const int qx = p.width / 4, qy = p.height / 4;
        EXPECT_TRUE(near(p.at(qx, qy), c.top_left));
        EXPECT_TRUE(near(p.at(3 * qx, qy), c.top_right));
        EXPECT_TRUE(near(p.at(qx, 3 * qy), c.bottom_left));
        EXPECT_TRUE(near(p.at(3 * qx, 3 * qy), c.bottom_right));
    }
}

// A RAW-like file: sensor bytes around previews of several sizes, each in its
// own colour so the thumbnail tells which one it was made from.
TEST(Thumbnail, ComesFromTheSmallestPreviewWithThePicturesFraming) {
    const Bytes filler(4096, 0x5A);
    const Bytes big = encode_jpeg(filled(1200, 800, kRed), 90);
    struct Case {
        const char* name;
        Bytes smaller;
        Colour expected;
    } cases[] = {
        {"a smaller preview of the same framing", encode_jpeg(filled(480, 320, kBlue), 90), kBlue},
        {"a smaller one of another framing (letterboxed)", encode_jpeg(filled(400, 400, kGreen), 90), kRed},
        {"one too small to scale down from", encode_jpeg(filled(240, 160, kGreen), 90), kRed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = filler + big + filler + c.smaller + filler;
        auto thumb = make_thumbnail(file, "cr3");
        ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
        const Picture p = decode_jpeg(thumb->data);
        EXPECT_EQ(p.width, 160);
        EXPECT_TRUE(near(p.at(p.width / 2, p.height / 2), c.expected));
    }
}

TEST(Thumbnail, SmallPicturesAreNotEnlargedAndGreyStaysGrey) {
    auto colour = make_thumbnail(encode_jpeg(filled(100, 50, kBlue)), "jpg");
    ASSERT_TRUE(colour.has_value()) << colour.error().message;
    EXPECT_EQ(colour->width, 100u);
    EXPECT_EQ(colour->height, 50u);

    const Picture grey =
        make_picture(300, 600, 1, [](int, int y, std::uint8_t* px) { *px = y < 300 ? 20 : 230; });
    auto thumb = make_thumbnail(encode_jpeg(grey), "jpeg");
    ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
    const Picture p = decode_jpeg(thumb->data);
    EXPECT_EQ(p.components, 1);
    EXPECT_EQ(p.width, 80);
    EXPECT_EQ(p.height, 160);
    EXPECT_LT(*p.at(40, 20), 60);
    EXPECT_GT(*p.at(40, 140), 190);
}

TEST(Thumbnail, WhatIsNoUsablePictureFails) {
    const Bytes good = encode_jpeg(filled(64, 64, kRed));
    const Picture cmyk =
        make_picture(64, 64, 4, [](int, int, std::uint8_t* px) { px[0] = px[1] = px[2] = px[3] = 9; });
    const struct {
        const char* name;
        Bytes file;
        const char* extension;
    } cases[] = {
        {"a JPEG cut short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)),
         "jpg"},
        {"a RAW without any JPEG", Bytes(100000, 0x11), "nef"},
        {"an empty file", Bytes{}, "jpg"},
        {"a CMYK JPEG", encode_jpeg(cmyk), "jpg"},
        {"a damaged stream", header_only_jpeg(640, 480), "jpg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto thumb = make_thumbnail(c.file, c.extension);
        EXPECT_FALSE(thumb.has_value());
    }
}

// Real camera files: the Sony's 6000x4000 JPEG carries a 1616x1080 preview,
// the Canon R6 CR3 a 1620x1080 one, the Nikon JPEG is a 150x91 picture stored
// sideways; the Panasonic one says so in an SLONG and is turned as well.
TEST(Thumbnail, RealCameraFiles) {
    const auto dir = samples_dir();
    if (dir.empty()) return;
    const struct {
        const char* file;
        const char* extension;
        int width, height;
    } cases[] = {
        {"jpeg/fullsize/exif_sony-alpha-6000.jpg", "jpg", 160, 107},
        {"raw/cr3/exiv2_Canon-R6-pruned.CR3", "cr3", 160, 106},
        {"jpeg/orientation/exiv2_exiv2-nikon-d70.jpg", "jpg", 91, 150},
        {"jpeg/orientation/gdk-pixbuf-tests_bug725582-testrotate.jpg", "jpg", 107, 160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto thumb = make_thumbnail(read_file(dir / c.file), c.extension);
        ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
        const Picture p = decode_jpeg(thumb->data);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }
}

// A square sideways photo shows its turn only in its pixels: the thumbnail
// matches one made from the upright preview the forwarding sends.
TEST(Thumbnail, MatchesTheUprightPreviewOfASidewaysPhoto) {
    const auto dir = samples_dir();
    if (dir.empty()) return;
    const Bytes file = read_file(dir / "jpeg/orientation/jpeg-exif_IMG_0001.JPG");
    auto upright = extract_preview(file, "jpg");
    ASSERT_TRUE(upright.has_value()) << upright.error().message;
    auto expected = thumbnail_of_jpeg(upright->data, 1);
    auto made = make_thumbnail(file, "jpg");
    ASSERT_TRUE(expected.has_value() && made.has_value());
    const Picture a = decode_jpeg(expected->data), b = decode_jpeg(made->data);
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    long long difference = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) difference += std::abs(a.pixels[i] - b.pixels[i]);
    EXPECT_LT(difference / static_cast<long long>(a.pixels.size()), 8);
    // Turned the other way, the same photo differs plainly.
    auto wrong = thumbnail_of_jpeg(upright->data, 3);
    ASSERT_TRUE(wrong.has_value());
    const Picture w = decode_jpeg(wrong->data);
    long long against_wrong = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) against_wrong += std::abs(w.pixels[i] - b.pixels[i]);
    EXPECT_GT(against_wrong / static_cast<long long>(a.pixels.size()), 20);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
