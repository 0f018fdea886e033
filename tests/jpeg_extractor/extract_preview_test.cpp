// extract_preview on constructed files: which embedded JPEG is chosen, what
// the JPEG path hands back, and how orientation and EXIF come together.
#include "jpeg_extractor/extract_preview.hpp"

#include <gtest/gtest.h>

#include <random>

#include "jpeg_extractor/metadata/metadata.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor {
namespace {

using namespace norvelle::jpeg_test;
namespace md = metadata;

// Sensor-like filler: no 0xFF at all, so it can hold no marker of its own.
Bytes filler(std::size_t size, unsigned seed = 1) {
    // The fixed seed makes the bytes the same on every run, so a failure can be repeated. The
    // remainder of 255 runs from 0 to 254, which is what keeps 0xFF out.
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = static_cast<std::uint8_t>(random() % 255);
    return out;
}

Bytes raw_file(const std::vector<Bytes>& parts) {
    Bytes out = text("RAWFILE\0") + filler(300, 7);
    unsigned seed = 11;
    for (const auto& p : parts) out = out + p + filler(257, seed++);
    return out;
}

// The output minus our Exif APP1 must be the chosen candidate minus its SOI.
void expect_preview_is(const Result<PreviewJpeg>& result, const Bytes& candidate, std::uint32_t w,
                       std::uint32_t h) {
    // A failed ASSERT leaves this helper but not the calling test, so a loop over cases goes on to
    // its next row.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->width, w);
    EXPECT_EQ(result->height, h);
    const auto& out = result->data;
    ASSERT_GE(out.size(), 6u);
    ASSERT_EQ(Bytes(out.begin(), out.begin() + 4), bytes({0xFF, 0xD8, 0xFF, 0xE1}));
    // The big-endian length at bytes 4 and 5 counts itself but not the marker, so the segment ends
    // at 4 plus its value. With 0x01 0x02 there, the length is 258 and the copied part starts at
    // 262.
    const std::size_t app1_end = 4 + (std::size_t(out[4]) << 8 | out[5]);
    // The output has its own SOI ahead of the new APP1, so the candidate is compared from its
    // third byte on. This holds for candidates that are not turned and carry no Exif segment of
    // their own, since that one would be replaced.
    EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(app1_end), out.end()),
              Bytes(candidate.begin() + 2, candidate.end()));
}

TEST(ExtractPreviewRaw, ChoosesTheLargestCleanCandidate) {
    const Bytes thumb = header_only_jpeg(160, 120);
    const Bytes medium = header_only_jpeg(1620, 1080);
    const Bytes large = header_only_jpeg(6000, 4000);
    // Both shapes cover 12,000,000 pixels. Only their order in the file can decide between them,
    // which is why the table lists them both ways round.
    const Bytes landscape = header_only_jpeg(4000, 3000);
    const Bytes portrait = header_only_jpeg(3000, 4000);
    // A candidate with an unreadable frame header, hiding a large JPEG in an APP segment.
    const Bytes hidden = header_only_jpeg(5000, 3000);
    // The hidden JPEG has 15,000,000 pixels against 800,000 for the one placed after it. If the
    // scan went back into the bytes of a rejected candidate, the hidden one would win and the row
    // would fail.
    Bytes unreadable = header_only_jpeg(0, 0, segment(0xE2, hidden));
    const Bytes small_after = header_only_jpeg(1000, 800);
    // A preview carrying a JPEG in an APP segment that claims more pixels than the preview itself.
    const Bytes with_big_thumbnail = header_only_jpeg(1200, 800, segment(0xE2, header_only_jpeg(9000, 9000)));
    // SOI, frame and scan but no EOI anywhere after it.
    const Bytes open_ended = Bytes(large.begin(), large.end() - 2);
    // False markers in sensor data: FF D8 FF and a frame marker with a huge size,
    // followed by data that is no segment. Searched for its end, such a
    // candidate would run over the real preview and end at its EOI.
    const Bytes false_frame = bytes({0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x03,
                                     0x01, 0x11, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0x5A, 0x3C});
    // The length of 4 covers itself and two zero bytes, so the header walk lands on 0x12. That is
    // no marker, and the walk ends without a frame.
    const Bytes false_app = bytes({0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00, 0x12});
    // The 9000 by 9000 frame lies behind a scan header. A walk that continued past SOS would
    // accept it, and its 81,000,000 pixels would beat the thumbnail expected in that row.
    const Bytes scan_before_frame = bytes({0xFF, 0xD8}) + segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})) +
                                    bytes({0x12, 0x34}) + frame(9000, 9000) + bytes({0x00, 0xFF, 0xD9});

    // One RAW file and its answer: the parts go through raw_file, chosen is the part whose bytes
    // must come back, and w and h are the size read from that part's frame header.
    struct Case {
        const char* name;
        std::vector<Bytes> parts;
        Bytes chosen;
        std::uint32_t w, h;
    };
    // Each row adds a rival that would win if one rule were missing. In the row without EOI, for
    // example, the open-ended candidate has 24,000,000 pixels against 1,749,600 for the preview,
    // and still loses because its end cannot be found.
    const std::vector<Case> cases = {
        {"thumbnail, preview, full size", {thumb, medium, large}, large, 6000, 4000},
        {"largest first, smaller ones later", {large, thumb, medium}, large, 6000, 4000},
        {"equal areas keep the earlier", {landscape, portrait}, landscape, 4000, 3000},
        {"equal areas keep the earlier (other order)", {portrait, landscape}, portrait, 3000, 4000},
        {"unreadable frame header skipped with its bytes", {unreadable, small_after}, small_after, 1000, 800},
        {"nothing inside a candidate counts on its own", {with_big_thumbnail}, with_big_thumbnail, 1200, 800},
        {"SOI without EOI after the preview", {medium, open_ended}, medium, 1620, 1080},
        {"false frame marker ahead of the preview", {false_frame, medium}, medium, 1620, 1080},
        {"false frame marker glued to the preview", {false_frame + medium}, medium, 1620, 1080},
        {"false APP marker and a frame-less scan ahead",
         {false_app, scan_before_frame, thumb},
         thumb,
         160,
         120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_preview_is(extract_preview(raw_file(c.parts), "cr2"), c.chosen, c.w, c.h);
    }
}

TEST(ExtractPreviewRaw, NoUsableCandidate) {
    const Bytes large = header_only_jpeg(6000, 4000);
    // The rows fail at different stages: no start marker, no frame, a frame without width, no end.
    // All of them must give the same message. The last row puts FF D8 FF at the very end of the
    // buffer, where a header walk has nothing left to read.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty file", {}},
        {"no FF D8 FF at all", raw_file({})},
        {"only candidate lacks an EOI", raw_file({Bytes(large.begin(), large.end() - 2)})},
        {"only candidate has no frame header",
         raw_file({bytes({0xFF, 0xD8}) + segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})) +
                   bytes({0x00, 0xFF, 0xD9})})},
        {"only candidate has a zero-sized frame", raw_file({header_only_jpeg(0, 480)})},
        {"FF D8 FF as the last bytes", raw_file({}) + bytes({0xFF, 0xD8, 0xFF})},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto result = extract_preview(data, "nef");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "埋め込みJPEGが見つかりません");
    }
}

TEST(ExtractPreview, ExtensionDecidesThePath) {
    // The bytes after EOI tell the two paths apart. The JPEG path returns the upload as it came,
    // tail included, while the RAW path would cut at EOI and insert an APP1.
    const Bytes jpeg = header_only_jpeg(1620, 1080) + text("trailing bytes");
    for (const char* ext : {"jpg", "jpeg"}) {
        SCOPED_TRACE(ext);
        auto result = extract_preview(jpeg, ext);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->data, jpeg);
    }
    const Bytes preview = header_only_jpeg(1620, 1080);
    const Bytes raw = raw_file({preview});
    // The list holds an empty extension, an unrelated one and upper-case JPG next to the RAW ones.
    // All take the RAW path, so the comparison with jpg is case-sensitive and anything unknown is
    // scanned. The buffer does not start with SOI, so the JPEG path would reject it.
    for (const char* ext :
         {"arw", "cr2", "cr3", "nef", "nrw", "raf", "rw2", "rwl", "orf", "dng", "", "JPG", "tif"}) {
        SCOPED_TRACE(ext);
        expect_preview_is(extract_preview(raw, ext), preview, 1620, 1080);
    }
}

// Returns a bare TIFF structure. It can stand at the start of a file as a RAW header or be wrapped
// by exif_app1 for a JPEG. The GPS entry and the maker note are there so that
// expect_upright_with_exif can check that they are gone from the output.
Bytes camera_exif(std::uint16_t orientation, const std::string& make) {
    TiffSpec layout;
    layout.ifd0 = {ascii(0x010F, make), short_entry(0x0112, orientation)};
    layout.exif = {rational(0x829A, 1, 125), undefined(0x927C, text("maker note"))};
    layout.gps = {rational(0x0002, 35, 1)};
    layout.ifd1 = {long_entry(0x0201, 0), long_entry(0x0202, 0)};
    return build_tiff(layout);
}

TEST(ExtractPreviewJpeg, UploadsThatNeedNoTurningComeBackUnchanged) {
    const Bytes plain = header_only_jpeg(640, 480);
    // Valid orientations run from 1 to 8, so 0 and 9 must lead to the same result as a missing
    // tag: no decode, no new EXIF, and the original segment still in place.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"no EXIF, bytes after EOI", plain + text("after the end")},
        {"orientation 1", insert_after_soi(plain, exif_app1(camera_exif(1, "Maker")))},
        {"orientation 0 counts as absent", insert_after_soi(plain, exif_app1(camera_exif(0, "Maker")))},
        {"orientation 9 counts as absent", insert_after_soi(plain, exif_app1(camera_exif(9, "Maker")))},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto result = extract_preview(data, "jpg");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->data, data);
        EXPECT_EQ(result->width, 640u);
        EXPECT_EQ(result->height, 480u);
        // The same upload goes in again as an rvalue. Handing over the buffer must give the same
        // bytes as passing it by reference, and the copy keeps data intact for the comparison.
        std::vector<std::uint8_t> moved = data;
        auto taken = extract_preview(std::move(moved), "jpeg");
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->data, data);
    }
}

TEST(ExtractPreviewJpeg, Failures) {
    // The thumbnail inside APP1 brings its own EOI. When the outer stream is cut, a plain search
    // for FF D9 would still find that one and take the upload for complete.
    const Bytes with_thumbnail =
        header_only_jpeg(640, 480, exif_app1(text("MM") + header_only_jpeg(160, 120)));
    Bytes corrupt = encode_jpeg(make_picture(
        64, 32, 3, [](int x, int, std::uint8_t* px) { px[0] = px[1] = px[2] = std::uint8_t(x * 4); }));
    // Finds the baseline frame header by its marker FF C0. Counted from the marker, the length is
    // at 2, the precision at 4, height and width at 5 and 7, the component count at 9, and the
    // first component's id, sampling and table number at 10, 11 and 12. The size stays readable,
    // so the fault only shows when the picture is decoded.
    for (std::size_t i = 2; i + 12 < corrupt.size(); ++i) {
        if (corrupt[i] == 0xFF && corrupt[i + 1] == 0xC0) {
            corrupt[i + 12] = 3;  // names a quantisation table that was never defined
            break;
        }
    }
    struct Case {
        const char* name;
        Bytes data;
        std::string message;  // a prefix
    };
    // The rows also fix the order of the checks. Empty input has neither an end nor a size, yet it
    // reports the missing end marker, so completeness is tested first. The GIF text passes that
    // test through its FF D9 and fails on the size. The corrupt picture passes both and fails
    // because orientation 3 forces a decode.
    const std::vector<Case> cases = {
        {"empty", {}, "JPEGが未完成です（終端マーカーなし）"},
        {"cut before EOI", Bytes(with_thumbnail.begin(), with_thumbnail.end() - 2),
         "JPEGが未完成です（終端マーカーなし）"},
        {"cut inside the scan, thumbnail EOI in APP1",
         Bytes(with_thumbnail.begin(), with_thumbnail.end() - 6), "JPEGが未完成です（終端マーカーなし）"},
        {"scan before frame",
         bytes({0xFF, 0xD8}) + segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0})) + bytes({0x12, 0x34}) +
             frame(640, 480) + bytes({0x00, 0xFF, 0xD9}),
         "JPEG寸法の読み取りに失敗しました"},
        {"not a JPEG but holds FF D9", text("GIF89a") + bytes({0xFF, 0xD9}),
         "JPEG寸法の読み取りに失敗しました"},
        {"corrupt picture with orientation 3", insert_after_soi(corrupt, exif_app1(camera_exif(3, "Maker"))),
         "回転用JPEGのデコード失敗: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = extract_preview(c.data, "jpg");
        ASSERT_FALSE(result);
        // Searching from the end down to position 0 with rfind makes this a prefix test. The
        // decoder adds its own text after the fixed part of the message.
        EXPECT_EQ(result.error().message.rfind(c.message, 0), 0u) << result.error().message;
    }
}

// Encodes actual pixels, because a turned picture is decoded and header_only_jpeg has no image
// data for that. The colour ramps wrap at 256, so column 256 has the same red value as column 0.
Bytes real_jpeg(int w, int h) {
    return encode_jpeg(make_picture(w, h, 3,
                                    [](int x, int y, std::uint8_t* px) {
                                        px[0] = std::uint8_t(x), px[1] = std::uint8_t(y), px[2] = 128;
                                    }),
                       80);
}

// Returns the first match as a pointer into exif.fields, or null when there is none. The caller
// must keep exif alive for as long as it uses the pointer.
const md::ExifField* field(const md::ShootingExif& exif, md::ExifContext context, std::uint16_t tag) {
    for (const auto& f : exif.fields)
        if (f.context == context && f.tag == tag) return &f;
    return nullptr;
}

void expect_upright_with_exif(const PreviewJpeg& out, std::uint32_t w, std::uint32_t h) {
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    // The pixels are decoded as well, since width and height in the result could be swapped
    // without the picture having been turned.
    const Picture decoded = decode_jpeg(out.data);
    EXPECT_EQ(decoded.width, int(w));
    EXPECT_EQ(decoded.height, int(h));
    const auto segments = header_segments(out.data);
    ASSERT_GE(segments.size(), 2u);
    EXPECT_EQ(segments[0].code, 0xE1);
    EXPECT_EQ(segments[1].code, 0xE0) << "JFIF follows the new APP1";
    const md::ShootingExif exif = md::read_shooting_exif(out.data);
    // The pixels are already upright. If the old orientation were carried over, a viewer would
    // turn the picture a second time.
    EXPECT_EQ(exif.orientation, 1u);
    EXPECT_EQ(field(exif, md::ExifContext::Gps, 0x0002), nullptr);
    EXPECT_EQ(field(exif, md::ExifContext::Exif, 0x927C), nullptr);
}

TEST(ExtractPreviewJpeg, TurnedUploadGetsItsShootingExif) {
    // Orientation 6 asks for a quarter turn, so the 64 by 32 upload must come out as 32 by 64.
    const Bytes upload = insert_after_soi(real_jpeg(64, 32), exif_app1(camera_exif(6, "Maker")));
    auto result = extract_preview(upload, "jpg");
    ASSERT_TRUE(result) << result.error().message;
    expect_upright_with_exif(*result, 32, 64);
    const md::ShootingExif exif = md::read_shooting_exif(result->data);
    const auto* make = field(exif, md::ExifContext::Tiff, 0x010F);
    ASSERT_NE(make, nullptr);
    // The explicit length of 6 keeps the terminating NUL, which belongs to an EXIF ASCII value.
    // Built from the literal alone, the string would stop before it.
    EXPECT_EQ(make->value.bytes, text(std::string("Maker\0", 6)));
}

TEST(ExtractPreviewRaw, OrientationAndFieldsComeFromRawFirstThenPreview) {
    TiffSpec preview_spec;
    preview_spec.ifd0 = {ascii(0x010F, "PreviewMaker"), ascii(0x0110, "PreviewModel"),
                         short_entry(0x0112, 8)};
    const Bytes preview = insert_after_soi(real_jpeg(1620, 1080), exif_app1(build_tiff(preview_spec)));

    // RAW with a TIFF header saying 6: RAW wins for orientation and Make, the preview adds Model.
    const Bytes tiff_raw = camera_exif(6, "RawMaker") + filler(100) + preview + filler(100);
    auto from_tiff = extract_preview(tiff_raw, "dng");
    ASSERT_TRUE(from_tiff) << from_tiff.error().message;
    expect_upright_with_exif(*from_tiff, 1080, 1620);
    const md::ShootingExif exif = md::read_shooting_exif(from_tiff->data);
    ASSERT_NE(field(exif, md::ExifContext::Tiff, 0x010F), nullptr);
    EXPECT_EQ(field(exif, md::ExifContext::Tiff, 0x010F)->value.bytes, text(std::string("RawMaker\0", 9)));
    ASSERT_NE(field(exif, md::ExifContext::Tiff, 0x0110), nullptr);
    EXPECT_EQ(field(exif, md::ExifContext::Tiff, 0x0110)->value.bytes,
              text(std::string("PreviewModel\0", 13)));
    // The preview has no exposure time, so this field can only have come from the RAW header.
    ASSERT_NE(field(exif, md::ExifContext::Exif, 0x829A), nullptr);
    // Reads the output through exiv2 directly, apart from the module's own reader. The pixel
    // dimensions must describe the turned picture, 1080 by 1620, and not the preview as it was
    // stored.
    const auto written = exiv2_values(from_tiff->data, "raw_orientation");
    EXPECT_EQ(written.at("Exif.Image.Orientation"), "1");
    EXPECT_EQ(written.at("Exif.Photo.PixelXDimension"), "1080");
    EXPECT_EQ(written.at("Exif.Photo.PixelYDimension"), "1620");

    // A RAW the reader does not know: the preview's own orientation 8 applies.
    auto from_preview = extract_preview(raw_file({preview}), "raf");
    ASSERT_TRUE(from_preview) << from_preview.error().message;
    expect_upright_with_exif(*from_preview, 1080, 1620);

    // A corrupt preview that must be turned fails with the decoder's message.
    Bytes broken = preview;
    for (std::size_t i = 2; i + 12 < broken.size(); ++i) {
        if (broken[i] == 0xFF && broken[i + 1] == 0xC0) {
            broken[i + 12] = 3;
            break;
        }
    }
    // The damaged table number leaves the frame size and EOI readable, so the scan still chooses
    // this preview. The RAW header's orientation 3 then requires a half turn, and the decode
    // fails.
    auto failed = extract_preview(camera_exif(3, "RawMaker") + filler(50) + broken, "orf");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message.rfind("回転用JPEGのデコード失敗: ", 0), 0u) << failed.error().message;
}

TEST(ExtractPreviewRaw, HostileFileEndsInBoundedWork) {
    // After the real preview, many clean headers without any EOI: each would be
    // searched to the end of the file, which grows with the square of its
    // size (minutes for this one) unless the scan bounds its work.
    const Bytes preview = header_only_jpeg(2000, 1000);
    const Bytes head = bytes({0xFF, 0xD8}) + frame(100, 100) + segment(0xDA, bytes({1, 1, 0, 0, 0x3F, 0}));
    // Without an 0xFF in the gap, an end search starting at any of the headers finds no EOI up to
    // the end of the file. The gaps alone add 8,000,000 bytes.
    const Bytes gap = filler(200);
    Bytes hostile = filler(64) + preview;
    hostile.reserve(hostile.size() + 40000 * (head.size() + gap.size()));
    for (int i = 0; i < 40000; ++i) {
        hostile.insert(hostile.end(), head.begin(), head.end());
        hostile.insert(hostile.end(), gap.begin(), gap.end());
    }
    // The preview comes first and has 2,000,000 pixels against 10,000 for each header, so limiting
    // the work after it must not change the answer. No time is measured; unbounded work would show
    // as a test that runs for minutes.
    expect_preview_is(extract_preview(hostile, "arw"), preview, 2000, 1000);

    // FF D8 repeated: every second byte starts a candidate whose header walk
    // steps over lengthless markers up to its limit.
    Bytes soi_run = filler(64) + preview;
    soi_run.reserve(soi_run.size() + (std::size_t{4} << 20));
    // Two bytes over 2,097,152 rounds make the 4 MiB reserved above. Every FF D8 except the last
    // is followed by another FF, so it looks like the start of a candidate.
    for (int i = 0; i < (1 << 21); ++i) soi_run.insert(soi_run.end(), {0xFF, 0xD8});
    expect_preview_is(extract_preview(soi_run, "arw"), preview, 2000, 1000);
}

}  // namespace
}  // namespace norvelle::jpeg_extractor
