// HEIF pictures made here with Debian's heif-enc from pictures of known
// colours: forwarded upright by their irot/imir (and not turned again by the
// Exif orientation they keep), at their size, with the shooting EXIF and
// nothing else; deep ones (10 bits, PQ, HLG) looking as the SDR picture they
// were made from; thumbnails upright; damaged files failing cleanly.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "heif_support.hpp"
#include "jpeg_extractor/extract_preview.hpp"
#include "jpeg_extractor/heif_picture.hpp"
#include "jpeg_extractor/heif_tone.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/thumbnail.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
namespace fs = std::filesystem;
namespace md = metadata;
using Colour = std::array<int, 3>;

constexpr Colour kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{40, 40, 220}, kWhite{235, 235, 235};

void paint(std::uint8_t* px, const Colour& c) {
    for (int i = 0; i < 3; ++i) px[i] = static_cast<std::uint8_t>(c[i]);
}

// Quadrants: red top left, green top right, blue bottom left, white bottom right.
Picture quadrants(int width, int height) {
    return make_picture(width, height, 3, [=](int x, int y, std::uint8_t* px) {
        paint(px, y < height / 2 ? (x < width / 2 ? kRed : kGreen) : (x < width / 2 ? kBlue : kWhite));
    });
}

bool near(const std::uint8_t* px, const Colour& c, int tolerance = 40) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(px[i] - c[i]) > tolerance) return false;
    return true;
}

std::string describe(const std::uint8_t* px) {
    return std::to_string(px[0]) + "," + std::to_string(px[1]) + "," + std::to_string(px[2]);
}

Bytes shooting_tiff(int orientation) {
    TiffSpec layout;
    layout.ifd0 = {ascii(0x010F, "HeifMaker"), ascii(0x0110, "HIF-1"),
                   short_entry(0x0112, static_cast<std::uint16_t>(orientation))};
    layout.exif = {rational(0x829A, 1, 250), ascii(0x9003, "2026:01:02 03:04:05")};
    return build_tiff(layout);
}

// The quadrant picture as an 8-bit HEIF whose Exif says `orientation` and
// whose primary image carries the matching irot/imir, as a camera writes it.
Bytes sideways_heif(int orientation, const std::string& options = "", bool thumbnail_transforms = true) {
    const fs::path dir = scratch_dir("heif_" + std::to_string(orientation));
    const fs::path jpeg = dir / "stored.jpg";
    write_file(jpeg,
               insert_after_soi(encode_jpeg(quadrants(640, 320), 95), exif_app1(shooting_tiff(orientation))));
    const Bytes plain = heif_encode(jpeg, options, "stored");
    if (plain.empty() || orientation == 1) return plain;
    auto turned = with_transforms(plain, orientation, thumbnail_transforms);
    if (!turned) ADD_FAILURE() << "heif-enc's boxes are not laid out as with_transforms expects";
    return turned.value_or(Bytes{});
}

// The colour of each quadrant of the upright picture, as EXIF defines the
// orientations, for the stored picture above.
struct OrientationCase {
    int orientation;
    bool swaps;
    Colour top_left, top_right, bottom_left, bottom_right;
};
constexpr OrientationCase kOrientations[] = {
    {1, false, kRed, kGreen, kBlue, kWhite}, {2, false, kGreen, kRed, kWhite, kBlue},
    {3, false, kWhite, kBlue, kGreen, kRed}, {4, false, kBlue, kWhite, kRed, kGreen},
    {5, true, kRed, kBlue, kGreen, kWhite},  {6, true, kBlue, kRed, kWhite, kGreen},
    {7, true, kWhite, kGreen, kBlue, kRed},  {8, true, kGreen, kWhite, kRed, kBlue},
};

void expect_quadrants(const Picture& p, const OrientationCase& c) {
    const int qx = p.width / 4, qy = p.height / 4;
    EXPECT_TRUE(near(p.at(qx, qy), c.top_left)) << describe(p.at(qx, qy));
    EXPECT_TRUE(near(p.at(3 * qx, qy), c.top_right)) << describe(p.at(3 * qx, qy));
    EXPECT_TRUE(near(p.at(qx, 3 * qy), c.bottom_left)) << describe(p.at(qx, 3 * qy));
    EXPECT_TRUE(near(p.at(3 * qx, 3 * qy), c.bottom_right)) << describe(p.at(3 * qx, 3 * qy));
}

TEST(HeifPreview, IsUprightByItsTransformsAndNotTurnedAgainByItsExif) {
    for (const auto& c : kOrientations) {
        SCOPED_TRACE(c.orientation);
        const Bytes file = sideways_heif(c.orientation);
        ASSERT_FALSE(file.empty());
        auto preview = extract_preview(file, "hif");
        ASSERT_TRUE(preview.has_value()) << preview.error().message;
        const Picture p = decode_jpeg(preview->data);
        EXPECT_EQ(p.width, c.swaps ? 320 : 640);
        EXPECT_EQ(p.height, c.swaps ? 640 : 320);
        EXPECT_EQ(static_cast<int>(preview->width), p.width);
        EXPECT_EQ(static_cast<int>(preview->height), p.height);
        expect_quadrants(p, c);
        EXPECT_EQ(md::read_shooting_exif(preview->data).orientation, 1u);
    }
}

TEST(HeifPreview, CarriesTheShootingExifAndNothingElse) {
    const Bytes file = sideways_heif(6);
    ASSERT_FALSE(file.empty());
    auto preview = extract_preview(file, "heic");
    ASSERT_TRUE(preview.has_value()) << preview.error().message;
    const auto values = exiv2_values(preview->data, "heif_exif");
    const std::pair<const char*, const char*> expected[] = {
        {"Exif.Image.Make", "HeifMaker"},
        {"Exif.Image.Model", "HIF-1"},
        {"Exif.Image.Orientation", "1"},
        {"Exif.Photo.ExposureTime", "1/250"},
        {"Exif.Photo.DateTimeOriginal", "2026:01:02 03:04:05"},
        {"Exif.Photo.PixelXDimension", "320"},
        {"Exif.Photo.PixelYDimension", "640"},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_TRUE(values.count(key)) << key << " is missing";
        EXPECT_EQ(values.at(key), value) << key;
    }
    // One Exif APP1, then JFIF and the picture's own segments: no ICC
    // profile, no XMP, nothing of the container.
    int app_segments = 0;
    for (const auto& s : header_segments(preview->data)) {
        if (s.code < 0xE0 || s.code > 0xEF) continue;
        ++app_segments;
        EXPECT_TRUE(s.code == 0xE0 || s.code == 0xE1) << "APP" << (s.code - 0xE0);
    }
    EXPECT_EQ(app_segments, 2);
}

// A picture of patches: the quadrant colours, mid grey and dark grey.
constexpr Colour kMidGrey{128, 128, 128}, kDarkGrey{40, 40, 40};
Picture patches(int width, int height) {
    constexpr Colour kColours[] = {kRed, kGreen, kBlue, kWhite, kMidGrey, kDarkGrey};
    return make_picture(width, height, 3,
                        [=](int x, int, std::uint8_t* px) { paint(px, kColours[x * 6 / width]); });
}

TEST(HeifPreview, DeepPicturesLookAsTheSdrPictureTheyWereMadeFrom) {
    // heif-enc writes no colr box (and converts to YCbCr with the BT.601
    // matrix): the transfer a camera signals comes in a colr box added here.
    struct Case {
        const char* name;
        const char* curve;
        std::optional<std::uint16_t> colr_transfer;
        int tolerance;
    } cases[] = {
        {"10 bits without colour information", "sdr", std::nullopt, 6},
        {"10 bits, sRGB", "sdr", 13, 6},
        {"10 bits, PQ on BT.2020", "pq", kTransferPq, 14},
        {"10 bits, HLG on BT.2020", "hlg", kTransferHlg, 14},
    };
    const Picture original = patches(600, 100);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path png = deep_png(original, c.curve, shooting_tiff(1), c.curve);
        Bytes file = heif_encode(png, "-b 10 -p chroma=444", c.curve);
        ASSERT_FALSE(file.empty());
        if (c.colr_transfer) {
            const std::uint16_t primaries = *c.colr_transfer == 13 ? kPrimariesBt709 : kPrimariesBt2020;
            auto with_colr = with_properties(file, {nclx_box(primaries, *c.colr_transfer, 6)});
            ASSERT_TRUE(with_colr.has_value());
            file = *with_colr;
        }
        write_file(png.parent_path() / (std::string(c.curve) + "-colr.hif"), file);  // to look at by hand
        auto preview = extract_preview(file, "hif");
        ASSERT_TRUE(preview.has_value()) << preview.error().message;
        const Picture p = decode_jpeg(preview->data);
        ASSERT_EQ(p.width, 600);
        ASSERT_EQ(p.height, 100);
        for (int i = 0; i < 6; ++i) {
            const std::uint8_t* want = original.at(i * 100 + 50, 50);
            const std::uint8_t* got = p.at(i * 100 + 50, 50);
            EXPECT_TRUE(near(got, {want[0], want[1], want[2]}, c.tolerance))
                << "patch " << i << ": " << describe(got) << " for " << describe(want);
        }
        EXPECT_EQ(md::read_shooting_exif(preview->data).fields.empty(), false) << "the eXIf chunk's fields";

        auto thumb = make_thumbnail(file, "hif");
        ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
        const Picture t = decode_jpeg(thumb->data);
        EXPECT_EQ(t.width, 160);
        EXPECT_TRUE(near(t.at(t.width * 3 / 12 + 3, t.height / 2), kMidGrey, c.tolerance + 10) ||
                    near(t.at(t.width * 9 / 12, t.height / 2), kMidGrey, c.tolerance + 10));
    }
}

TEST(HeifPreview, DamagedFilesFailCleanly) {
    const Bytes good = sideways_heif(6);
    ASSERT_FALSE(good.empty());
    struct Case {
        const char* name;
        Bytes file;
        bool must_fail;
    } cases[] = {
        {"empty", {}, true},
        {"the file type box alone", Bytes(good.begin(), good.begin() + 40), true},
        {"cut at a quarter", Bytes(good.begin(), good.begin() + good.size() / 4), true},
        {"cut in half", Bytes(good.begin(), good.begin() + good.size() / 2), true},
        {"the last byte missing", Bytes(good.begin(), good.end() - 1), false},
        {"sizes declared as 20000x20000", with_declared_size(good, 20000, 20000), true},
        {"sides within the limit, pixels beyond it (16000x12000)", with_declared_size(good, 16000, 12000),
         true},
        {"sizes declared as 0x0", with_declared_size(good, 0, 0), false},
        {"no HEIF at all", encode_jpeg(quadrants(64, 32)), true},
    };
    Bytes scrambled = good;
    for (std::size_t i = scrambled.size() / 2; i < scrambled.size(); i += 7) scrambled[i] ^= 0x5A;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto preview = extract_preview(c.file, "hif");
        if (c.must_fail) {
            ASSERT_FALSE(preview.has_value());
            EXPECT_FALSE(preview.error().message.empty());
        }
        auto thumb = make_thumbnail(c.file, "hif");
        if (c.must_fail) EXPECT_FALSE(thumb.has_value());
    }
    // Damaged picture data: whatever comes out, nothing crashes and a
    // result has the picture's size.
    auto preview = extract_preview(scrambled, "hif");
    if (preview) EXPECT_EQ(preview->width * preview->height, 640u * 320u);
}

TEST(HeifThumbnail, IsUprightFromItsThumbnailItemOrThePicture) {
    struct Case {
        const char* name;
        const char* options;
        bool thumbnail_transforms;
    } cases[] = {
        {"no thumbnail item", "", true},
        {"a thumbnail item turned as the picture", "-t 320", true},
        {"a thumbnail item left sideways (the picture is used)", "-t 320", false},
        {"a thumbnail item too small to scale down from", "-t 200", true},
    };
    const OrientationCase& six = kOrientations[5];
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes file = sideways_heif(6, c.options, c.thumbnail_transforms);
        ASSERT_FALSE(file.empty());
        auto thumb = make_thumbnail(file, "heif");
        ASSERT_TRUE(thumb.has_value()) << thumb.error().message;
        const Picture p = decode_jpeg(thumb->data);
        EXPECT_EQ(p.width, 80);
        EXPECT_EQ(p.height, 160);
        expect_quadrants(p, six);
    }
}

TEST(HeifPicture, ExtensionsAreTheThreeHeifNames) {
    for (const char* e : {"hif", "heif", "heic"}) EXPECT_TRUE(is_heif_extension(e)) << e;
    for (const char* e : {"HIF", "avif", "heics", "hei", "jpg", ""}) EXPECT_FALSE(is_heif_extension(e)) << e;
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
