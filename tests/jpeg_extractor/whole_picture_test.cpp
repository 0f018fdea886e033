// Whether a received picture is whole. Real camera files, and real RAW
// containers carrying a real camera JPEG (built with exiftool into the build
// folder), each whole and cut where a transfer that ends early leaves it;
// then structures built byte by byte for what the samples do not hold.
#include "jpeg_extractor/whole_picture.hpp"

#include <gtest/gtest.h>

#include "jpeg_extractor/embedded_jpegs.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
namespace fs = std::filesystem;

// "whole", "cut", or the error.
std::string verdict(const Bytes& file, std::string_view extension) {
    SpanReader reader(file);
    auto checked = check_whole(reader, extension);
    if (!checked) return "error: " + checked.error().message;
    return checked->whole() ? "whole" : "cut";
}

Bytes head(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(n, b.size())));
}

Bytes be(std::uint64_t v, int width) {
    Bytes out;
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}
Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes le16(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
}

// A real RAW container with the real 6000x4000 camera JPEG written into it.
fs::path raw_fixture(const fs::path& samples, const std::string& raw, const std::string& tag) {
    const fs::path dir = scratch_dir("whole_" + fs::path(raw).stem().string());
    const fs::path copy = dir / fs::path(raw).filename();
    fs::copy_file(samples / raw, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path jpeg = samples / "jpeg/fullsize/exif_sony-alpha-6000.jpg";
    const CommandResult made =
        run("exiftool -m -overwrite_original '-" + tag + "<=" + jpeg.string() + "' " + quote(copy));
    EXPECT_EQ(made.status, 0) << made.output;
    return copy;
}

// A TIFF as an ARW or ORF is laid out: IFD0 naming its preview by JPEG
// offset and length and its sensor data as one strip, both after the IFD.
Bytes tiff_raw(const Bytes& preview, std::size_t sensor_bytes, const char* magic) {
    constexpr std::uint32_t kIfd0 = 8, kEntries = 4;
    const std::uint32_t data = kIfd0 + 2 + 12 * kEntries + 4;
    const auto at_preview = data, at_sensor = data + static_cast<std::uint32_t>(preview.size());
    auto entry = [](std::uint16_t tag, std::uint32_t value) {
        return le16(tag) + le16(4) + le32(1) + le32(value);
    };
    Bytes out = text(std::string(magic, 4)) + le32(kIfd0) + le16(kEntries) + entry(0x0111, at_sensor) +
                entry(0x0117, static_cast<std::uint32_t>(sensor_bytes)) + entry(0x0201, at_preview) +
                entry(0x0202, static_cast<std::uint32_t>(preview.size())) + le32(0);
    out = out + preview;
    out.resize(out.size() + sensor_bytes, 0x5A);
    return out;
}

struct Family {
    std::string name;
    Bytes bytes;
    std::string extension;
    bool tail_allowed;  // bytes appended after the last structure leave it whole
};

// Where the largest JPEG stream the file holds lies, and the one after the
// largest when there is one (a JPEG's MPF preview), else the largest.
struct Streams {
    std::size_t largest_eoi = 0;  // the FF of its FF D9
    std::size_t preview_middle = 0;
};
Streams streams_of(const Bytes& file) {
    const auto jpegs = find_embedded_jpegs(file);
    const EmbeddedJpeg* big = largest(jpegs);
    if (!big) return {};
    const auto start = static_cast<std::size_t>(big->bytes.data() - file.data());
    const EmbeddedJpeg* preview = big;
    for (const auto& j : jpegs)
        if (j.bytes.data() > big->bytes.data()) preview = &j;
    const auto preview_start = static_cast<std::size_t>(preview->bytes.data() - file.data());
    return {start + big->bytes.size() - 2, preview_start + preview->bytes.size() / 2};
}

TEST(WholePicture, EachFamilyIsWholeAndItsHeadsAreCut) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    const Bytes camera_jpeg = read_file(dir / "jpeg/fullsize/exif_sony-alpha-6000.jpg");
    const std::vector<Family> families = {
        {"JPEG with an MPF preview", camera_jpeg, "jpg", true},
        {"JPEG with an EXIF thumbnail", read_file(dir / "jpeg/orientation/jpeg-exif_IMG_0001.JPG"), "jpg",
         true},
        {"CR2", read_file(raw_fixture(dir, "raw/cr2/exiftool_CanonRaw.cr2", "PreviewImage")), "cr2", true},
        {"DNG", read_file(raw_fixture(dir, "raw/dng/exiftool_DNG.dng", "PreviewImage")), "dng", true},
        {"RW2", read_file(raw_fixture(dir, "raw/rw2/exiftool_Panasonic.rw2", "JpgFromRaw")), "rw2", true},
        {"NEF", read_file(raw_fixture(dir, "raw/nef/exiftool_Nikon.nef", "JpgFromRaw")), "nef", true},
        {"ARW", tiff_raw(camera_jpeg, 1 << 20, "II*\0"), "arw", true},
        {"ORF", tiff_raw(camera_jpeg, 1 << 20, "IIRO"), "orf", true},
        {"CR3", read_file(dir / "raw/cr3/exiv2_Canon-R6-pruned.CR3"), "cr3", false},
        {"RAF", read_file(dir / "raw/raf/exiftool_FujiFilm.raf"), "raf", true},
    };
    for (const auto& f : families) {
        SCOPED_TRACE(f.name);
        ASSERT_GT(f.bytes.size(), 1000u);
        EXPECT_EQ(verdict(f.bytes, f.extension), "whole");
        if (f.tail_allowed) EXPECT_EQ(verdict(f.bytes + Bytes(4096, 0), f.extension), "whole");
        const Streams s = streams_of(f.bytes);
        ASSERT_GT(s.largest_eoi, 0u);
        const struct {
            const char* where;
            std::size_t size;
        } cuts[] = {
            {"at 10%", f.bytes.size() / 10},
            {"at 50%", f.bytes.size() / 2},
            {"just before the largest JPEG's end marker", s.largest_eoi},
            {"in the middle of a preview", s.preview_middle},
        };
        for (const auto& cut : cuts) {
            SCOPED_TRACE(cut.where);
            EXPECT_EQ(verdict(head(f.bytes, cut.size), f.extension), "cut");
        }
    }
}

TEST(WholePicture, DamagedSamplesGiveAnAnswerAndTheTruncatedDngIsCut) {
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    for (const char* path : {"malformed/exiv2_issue_1791_old.raf", "malformed/exiv2_issue_839_poc.rw2",
                             "malformed/exiv2_issue_857_poc.raf"}) {
        SCOPED_TRACE(path);
        const std::string v = verdict(read_file(dir / path), fs::path(path).extension().string().substr(1));
        EXPECT_TRUE(v == "whole" || v == "cut") << v;
    }
    // Cut off at 64 KB by whoever published it: its tiles lie beyond.
    EXPECT_EQ(verdict(read_file(dir / "raw/dng/exiv2_IMG_1361.dng"), "dng"), "cut");
}

// An APP2 "MPF" index naming the primary image (its size) and a second image
// at `second_at` from the index's TIFF header, of `second_size` bytes.
Bytes mpf_segment(std::uint32_t primary_size, std::uint32_t second_at, std::uint32_t second_size) {
    const Bytes ifd = le16(2) + le16(0xB000) + le16(7) + le32(4) + text("0100") + le16(0xB002) + le16(7) +
                      le32(32) + le32(8 + 2 + 24 + 4) + le32(0);
    const Bytes entries = le32(0x20030000) + le32(primary_size) + le32(0) + le32(0) + le32(0) +
                          le32(second_size) + le32(second_at) + le32(0);
    return segment(0xE2, text(std::string("MPF\0", 4)) + text("II") + le16(42) + le32(8) + ifd + entries);
}

// A JPEG whose MPF index names a second image appended after it.
Bytes jpeg_with_mpf(std::uint32_t second_size, std::uint32_t second_size_told) {
    const Bytes second = header_only_jpeg(40, 30) + Bytes(second_size - header_only_jpeg(40, 30).size(), 0);
    const Bytes sized = header_only_jpeg(4000, 3000, mpf_segment(0, 0, 0));
    const auto primary = static_cast<std::uint32_t>(sized.size());
    const std::string_view all(reinterpret_cast<const char*>(sized.data()), sized.size());
    const auto tiff_start = static_cast<std::uint32_t>(all.find(std::string_view("MPF\0", 4)) + 4);
    return header_only_jpeg(4000, 3000, mpf_segment(primary, primary - tiff_start, second_size_told)) +
           second;
}

// ftyp, meta (hdlr, iloc version 1 with one item of one extent in mdat), mdat.
Bytes heif(std::uint32_t data_bytes, std::uint32_t told_bytes, bool mdat_to_the_end) {
    auto box = [](const char* type, const Bytes& payload) {
        return be(8 + payload.size(), 4) + text(type) + payload;
    };
    const Bytes ftyp = box("ftyp", text("heic") + be(0, 4) + text("mif1heic"));
    const Bytes hdlr = box("hdlr", be(0, 4) + be(0, 4) + text("pict") + Bytes(12, 0) + Bytes{0});
    auto meta_with = [&](std::uint32_t offset) {
        const Bytes iloc =
            box("iloc", Bytes{1, 0, 0, 0} + Bytes{0x44, 0x00} + be(1, 2) + be(1, 2) + be(0, 2) + be(0, 2) +
                            be(1, 2) + be(offset, 4) + be(told_bytes, 4));
        return box("meta", be(0, 4) + hdlr + iloc);
    };
    const auto data_at = static_cast<std::uint32_t>(ftyp.size() + meta_with(0).size() + 8);
    const Bytes data(data_bytes, 0x33);
    const Bytes mdat = mdat_to_the_end ? be(0, 4) + text("mdat") + data : box("mdat", data);
    return ftyp + meta_with(data_at) + mdat;
}

Bytes raf(std::uint32_t jpeg_told, std::size_t body) {
    Bytes out = text("FUJIFILMCCD-RAW 0201FF383501") + Bytes(0x54 - 28, 0);
    const auto data = static_cast<std::uint32_t>(0x54 + 24);
    out = out + be(data, 4) + be(jpeg_told, 4) + be(0, 4) + be(0, 4) + be(0, 4) + be(0, 4);
    return out + Bytes(body, 0x11);
}

// A little-endian TIFF whose IFD0 holds `entries` (12 bytes each) and then
// `after`, the IFD's next offset being `next`.
Bytes tiff(const std::vector<Bytes>& entries, const Bytes& after = {}, std::uint32_t next = 0) {
    Bytes out = text("II") + le16(42) + le32(8) + le16(static_cast<std::uint16_t>(entries.size()));
    for (const auto& e : entries) out = out + e;
    return out + le32(next) + after;
}
Bytes entry(std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
    return le16(tag) + le16(type) + le32(count) + le32(value);
}

TEST(WholePicture, ConstructedStructures) {
    // Where IFD0's entries end for n entries (the value area starts there).
    auto after_ifd0 = [](std::uint32_t n) { return 8 + 2 + 12 * n + 4; };
    const Bytes thumbnail = header_only_jpeg(16, 12);
    const Bytes with_thumbnail =
        insert_after_soi(header_only_jpeg(4000, 3000), exif_app1(build_tiff({}) + thumbnail));
    struct Case {
        const char* name;
        Bytes bytes;
        const char* extension;
        const char* expected;
    };
    const Case cases[] = {
        {"JPEG: bytes after the end marker", header_only_jpeg(64, 48) + text("TRAILER"), "jpg", "whole"},
        {"JPEG: the end marker of an EXIF thumbnail is not the primary's",
         head(with_thumbnail, with_thumbnail.size() - 2), "jpg", "cut"},
        {"JPEG: only the start marker", bytes({0xFF, 0xD8}), "jpg", "cut"},
        {"JPEG: every image the MPF index names is there", jpeg_with_mpf(5000, 5000), "jpg", "whole"},
        {"JPEG: the MPF index names a second image past the end", jpeg_with_mpf(5000, 9000), "jpg", "cut"},
        {"TIFF: IFD0 past the end", text("II") + le16(42) + le32(1000) + Bytes(100, 0), "nef", "cut"},
        {"TIFF: the IFD's entries run past the end",
         head(tiff({entry(0x0100, 4, 1, 1), entry(0x0101, 4, 1, 1)}), 20), "dng", "cut"},
        {"TIFF: a strip past the end",
         tiff({entry(0x0111, 4, 1, after_ifd0(2)), entry(0x0117, 4, 1, 100)}, Bytes(99, 0)), "arw", "cut"},
        {"TIFF: the strip is all there",
         tiff({entry(0x0111, 4, 1, after_ifd0(2)), entry(0x0117, 4, 1, 100)}, Bytes(100, 0)), "arw", "whole"},
        {"TIFF: a strip past 4 GiB is damage, not a cut",
         tiff({entry(0x0111, 4, 1, 0xFFFFFFF0u), entry(0x0117, 4, 1, 100)}), "rw2", "whole"},
        {"TIFF: a value stored outside its entry runs past the end",
         tiff({entry(0x010F, 2, 40, after_ifd0(1))}, Bytes(39, 'a')), "cr2", "cut"},
        {"TIFF: a SubIFD past the end", tiff({entry(0x014A, 4, 1, 5000)}), "nef", "cut"},
        {"TIFF: a tile of a SubIFD past the end",
         tiff({entry(0x014A, 4, 1, after_ifd0(1))},
              le16(2) + entry(0x0144, 4, 1, after_ifd0(1) + 26) + entry(0x0145, 4, 1, 64) + Bytes(63, 0)),
         "dng", "cut"},
        {"TIFF: the Exif IFD past the end", tiff({entry(0x8769, 4, 1, 300)}, Bytes(200, 0)), "nrw", "cut"},
        {"TIFF: the next IFD past the end", tiff({entry(0x0100, 4, 1, 1)}, {}, 900), "rwl", "cut"},
        {"TIFF: a chain that loops ends", tiff({entry(0x0100, 4, 1, 1)}, {}, 8), "pef", "whole"},
        {"TIFF: the Olympus variant", head(tiff_raw(header_only_jpeg(64, 48), 100, "IIRO"), 120), "orf",
         "cut"},
        {"HEIF: whole", heif(3000, 3000, false), "heic", "whole"},
        {"HEIF: the mdat box past the end", head(heif(3000, 3000, false), 2000), "heif", "cut"},
        {"HEIF: mdat runs to the end, an item's extent past it", head(heif(3000, 3000, true), 2000), "hif",
         "cut"},
        {"HEIF: an extent told longer than the file", heif(3000, 3001, true), "heic", "cut"},
        {"ISO-BMFF: a box header cut off", heif(3000, 3000, false) + Bytes{0, 0, 1}, "cr3", "cut"},
        {"ISO-BMFF: a box of 2^64 bytes is damage",
         heif(10, 10, false) + be(1, 4) + text("free") + be(~0ull, 8), "cr3", "whole"},
        {"RAF: whole", raf(500, 500), "raf", "whole"},
        {"RAF: the JPEG past the end", raf(500, 499), "raf", "cut"},
        {"RAF: the header cut off", head(raf(500, 500), 100), "raf", "cut"},
        {"a JPEG's first byte", bytes({0xFF}), "jpg", "cut"},
        {"a TIFF's first three bytes", text("MM") + Bytes{0}, "dng", "cut"},
        {"an ISO-BMFF file's first five bytes", Bytes{0, 0, 0, 24, 'f'}, "cr3", "cut"},
        {"a RAF's first eight bytes", text("FUJIFILM"), "raf", "cut"},
        {"bytes of no picture", text("inside"), "jpg", "whole"},
        {"nothing", {}, "jpg", "whole"},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.bytes, c.extension), c.expected) << c.name;
}

// Reads that fail make an error, never a verdict; reads that hand out a few
// bytes at a time change nothing.
TEST(WholePicture, ReadsThatFailOrComeInPieces) {
    class Failing final : public RandomReader {
      public:
        std::uint64_t size() const override { return 1 << 20; }
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
            if (offset == 0 && !into.empty()) {
                into[0] = 0xFF;
                if (into.size() > 1) into[1] = 0xD8;
                return std::min<std::size_t>(into.size(), 2);
            }
            return fail("Input/output error");
        }
    };
    Failing failing;
    auto failed = check_whole(failing, "jpg");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Input/output error");

    class Pieces final : public RandomReader {
      public:
        explicit Pieces(const Bytes& b) : b_(b) {}
        std::uint64_t size() const override { return b_.size(); }
        Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
            const std::size_t n = std::min<std::size_t>({into.size(), 3, b_.size() - offset});
            std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(offset), n, into.begin());
            return n;
        }

      private:
        const Bytes& b_;
    };
    const fs::path dir = samples_dir();
    ASSERT_FALSE(dir.empty());
    const Bytes jpeg = read_file(dir / "jpeg/gps/exiv2_FurnaceCreekInn.jpg");
    for (const Bytes& b : {jpeg, head(jpeg, jpeg.size() - 3)}) {
        Pieces pieces(b);
        auto checked = check_whole(pieces, "jpg");
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->whole() ? "whole" : "cut", verdict(b, "jpg"));
    }
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
