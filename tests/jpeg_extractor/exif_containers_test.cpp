// The EXIF reader's container finders: each container the program reads,
// both TIFF byte orders and the RAW magic numbers, and containers whose
// lengths and offsets lie.
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "heif_support.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor::metadata {
namespace {

using namespace norvelle::jpeg_test;

Bytes be16(std::uint32_t v) {
    return bytes({int(v >> 8 & 0xFF), int(v & 0xFF)});
}
Bytes be32(std::uint32_t v) {
    return bytes({int(v >> 24 & 0xFF), int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)});
}
Bytes le32(std::uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

Bytes box(const std::string& type, const Bytes& body) {
    return be32(static_cast<std::uint32_t>(body.size() + 8)) + text(type) + body;
}
Bytes full_box(const std::string& type, int version, const Bytes& body) {
    return box(type, bytes({version, 0, 0, 0}) + body);
}

Bytes camera_tiff() {
    TiffSpec layout;
    layout.ifd0 = {ascii(0x010F, "Maker"), short_entry(0x0112, 6)};
    layout.exif = {rational(0x829A, 1, 250)};
    return build_tiff(layout);
}

// The same fields big-endian: Make inline, Orientation 6, ExposureTime 1/250
// in the Exif IFD at 50.
Bytes big_endian_tiff() {
    return text("MM") + be16(42) + be32(8) +                                        // header
           be16(3) + be16(0x010F) + be16(2) + be32(4) + text("Mkr") + bytes({0}) +  // IFD0 at 8
           be16(0x0112) + be16(3) + be32(1) + be16(6) + be16(0) +                   //
           be16(0x8769) + be16(4) + be32(1) + be32(50) + be32(0) +                  //
           be16(1) + be16(0x829A) + be16(5) + be32(1) + be32(68) + be32(0) +        // Exif IFD at 50
           be32(1) + be32(250);                                                     // the rational at 68
}

// A TIFF with its magic number replaced, as the RAW formats with their own write it.
Bytes with_magic(Bytes tiff, std::uint8_t a, std::uint8_t b) {
    tiff[2] = a;
    tiff[3] = b;
    return tiff;
}

// A HEIF's metadata: one Exif item at the end of the file, `extent_length`
// long (its true length unless a case lies about it).
Bytes heif_with_exif(const Bytes& tiff, std::optional<std::uint32_t> lie = std::nullopt) {
    const Bytes ftyp = box("ftyp", text("heic") + be32(0) + text("mif1heic"));
    const Bytes item = be32(6) + text(std::string("Exif\0\0", 6)) + tiff;
    const Bytes iinf =
        full_box("iinf", 0, be16(1) + full_box("infe", 2, be16(1) + be16(0) + text("Exif") + bytes({0})));
    auto meta_with = [&](std::uint32_t offset) {
        const Bytes iloc = full_box("iloc", 0,
                                    bytes({0x44, 0x00}) + be16(1) + be16(1) + be16(0) + be16(1) +
                                        be32(offset) + be32(lie.value_or(item.size())));
        return full_box("meta", 0, full_box("hdlr", 0, be32(0) + text("pict") + Bytes(13, 0)) + iinf + iloc);
    };
    const std::uint32_t offset = static_cast<std::uint32_t>(ftyp.size() + meta_with(0).size() + 8);
    return ftyp + meta_with(offset) + box("mdat", item);
}

Bytes raf_with(const Bytes& jpeg, std::uint32_t offset, std::uint32_t length) {
    Bytes header = text("FUJIFILMCCD-RAW 0201FF383501") + Bytes(84 - 28, 0) + be32(offset) + be32(length);
    header.resize(100, 0);
    return header + jpeg;
}

struct Read {
    std::string make;  // the Make without its NUL, empty when none
    std::optional<std::uint32_t> orientation;
    bool exposure = false;  // ExposureTime read as 1/250
};

Read read(const Bytes& data) {
    const ShootingExif exif = read_shooting_exif(data);
    Read r;
    r.orientation = exif.orientation;
    for (const auto& f : exif.fields) {
        if (f.context == ExifContext::Tiff && f.tag == 0x010F)
            r.make.assign(f.value.bytes.begin(), std::find(f.value.bytes.begin(), f.value.bytes.end(), 0));
        if (f.context == ExifContext::Exif && f.tag == 0x829A)
            r.exposure = f.value.bytes == bytes({0, 0, 0, 1, 0, 0, 0, 250});
    }
    return r;
}

TEST(ExifContainers, EachContainerAndByteOrder) {
    const Bytes tiff = camera_tiff();
    const Bytes jpeg = insert_after_soi(header_only_jpeg(16, 8), exif_app1(tiff));
    struct Case {
        const char* name;
        Bytes data;
        const char* make;
    };
    const std::vector<Case> cases = {
        {"little-endian TIFF", tiff, "Maker"},
        {"big-endian TIFF", big_endian_tiff(), "Mkr"},
        {"RW2 and RWL (IIU)", with_magic(tiff, 'U', 0), "Maker"},
        {"ORF (IIRO)", with_magic(tiff, 'R', 'O'), "Maker"},
        {"ORF (IIRS)", with_magic(tiff, 'R', 'S'), "Maker"},
        {"ORF (MMOR)", with_magic(big_endian_tiff(), 'O', 'R'), "Mkr"},
        {"JPEG", jpeg, "Maker"},
        {"RAF header's JPEG", raf_with(jpeg, 100, static_cast<std::uint32_t>(jpeg.size())), "Maker"},
        {"HEIF Exif item", heif_with_exif(tiff), "Maker"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::kJpegMetadata);
        const Read r = read(c.data);
        EXPECT_EQ(r.make, c.make);
        EXPECT_EQ(r.orientation, 6u);
        EXPECT_TRUE(r.exposure);
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(ExifContainers, HeifAsTheEncoderWritesIt) {
    const auto dir = scratch_dir("exif_heif");
    const auto jpeg = dir / "camera.jpg";
    write_file(jpeg, insert_after_soi(
                         encode_jpeg(make_picture(
                             64, 32, 3, [](int, int, std::uint8_t* px) { px[0] = px[1] = px[2] = 128; })),
                         exif_app1(camera_tiff())));
    const Bytes heif = heif_encode(jpeg, "", "camera");
    ASSERT_FALSE(heif.empty());
    const Read r = read(heif);
    EXPECT_EQ(r.make, "Maker");
    EXPECT_TRUE(r.exposure);
}

TEST(ExifContainers, LyingLengthsWarnOnceAndGiveNothing) {
    const Bytes tiff = camera_tiff();
    const Bytes jpeg = insert_after_soi(header_only_jpeg(16, 8), exif_app1(tiff));
    const Bytes png_head = text("\x89PNG\r\n\x1A\n");
    const Bytes webp_head = text("RIFF") + le32(100) + text("WEBP");
    struct Case {
        const char* name;
        Bytes data;
        bool warns;
    };
    const std::vector<Case> cases = {
        {"RAF JPEG whose offset and length wrap", raf_with(jpeg, 0xFFFFFF00, 0x200), true},
        {"RAF JPEG past the end", raf_with(jpeg, 100, static_cast<std::uint32_t>(jpeg.size() + 1)), true},
        {"PNG chunk of 4 GiB", png_head + be32(0xFFFFFFFF) + text("eXIf") + tiff, true},
        {"PNG without eXIf", png_head + be32(0) + text("IEND") + be32(0), false},
        {"WebP chunk of 4 GiB", webp_head + text("EXIF") + le32(0xFFFFFFFF) + tiff, true},
        {"ISO box of 2^64 - 1 bytes",
         box("ftyp", text("heic") + be32(0)) + be32(1) + text("meta") + Bytes(8, 0xFF) + tiff, true},
        {"HEIF Exif item past the end", heif_with_exif(tiff, 0x7FFFFFFF), true},
        {"HEIF without metadata", box("ftyp", text("heic") + be32(0)) + box("mdat", tiff), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::kJpegMetadata);
        const ShootingExif exif = read_shooting_exif(c.data);
        EXPECT_TRUE(exif.fields.empty());
        EXPECT_FALSE(exif.orientation);
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    }
}

}  // namespace
}  // namespace norvelle::jpeg_extractor::metadata
