// Reading and writing the shooting EXIF on hand-made TIFF structures.
#include "jpeg_extractor/metadata/metadata.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/log.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "support.hpp"

namespace norvelle::jpeg_extractor::metadata {
namespace {

using namespace norvelle::jpeg_test;

// NoExifIsSilentAndOtherFailuresWarnOnce expects a failed read to log a line that starts with this
// text and goes on with the reason, so a change of wording in the reader has to be made here too.
const std::string kReadWarning = "撮影EXIFを読み取れませんでした: ";

// A camera-like primary image: kept tags, dropped tags and a thumbnail IFD.
TiffSpec camera_tiff() {
    TiffSpec layout;
    // 0x010F, 0x0110 and 0x0132 must come back as fields. 0x0112 is reported apart from them, as
    // the orientation. The description and the two size tags must be dropped.
    layout.ifd0 = {ascii(0x010F, "Maker"),
                   ascii(0x0110, "Model X"),
                   short_entry(0x0112, 6),
                   ascii(0x010E, "description"),
                   ascii(0x0132, "2024:01:02 03:04:05"),
                   long_entry(0x0100, 6000),
                   long_entry(0x0101, 4000)};
    // The reader must keep 0x829A, 0x829D, 0x8827, 0x9000 and 0xA434. The maker notes, the user
    // comment and the stored pixel width must not come through.
    layout.exif = {rational(0x829A, 1, 250),
                   rational(0x829D, 28, 10),
                   short_entry(0x8827, 400),
                   undefined(0x9000, text("0231")),
                   undefined(0x927C, text("maker notes that must not travel")),
                   undefined(0x9286, text("ASCII\0\0\0user comment")),
                   long_entry(0xA002, 6000),
                   ascii(0xA434, "Lens 24-70")};
    layout.gps = {short_entry(0x0000, 0x0202), rational(0x0002, 35, 1)};
    // Make and Orientation differ from those in IFD0 on purpose: if the reader took the
    // thumbnail's values, the orientation would come out as 3 instead of 6.
    layout.ifd1 = {ascii(0x010F, "ThumbMaker"), short_entry(0x0112, 3), long_entry(0x0201, 0),
                   long_entry(0x0202, 0)};
    return layout;
}

// Reduces fields to pairs of context and tag. Duplicates stay in, so a tag that is returned twice
// makes the comparison with an expected list fail.
std::vector<std::pair<ExifContext, std::uint16_t>> keys(const std::vector<ExifField>& fields) {
    std::vector<std::pair<ExifContext, std::uint16_t>> out;
    for (const auto& f : fields) out.emplace_back(f.context, f.tag);
    return out;
}

// Returns the first match as a pointer into the given vector, or null when there is none. The
// vector must outlive the pointer and stay unchanged, and callers assert on null before they read
// through it.
const ExifField* find(const std::vector<ExifField>& fields, ExifContext context, std::uint16_t tag) {
    auto it = std::find_if(fields.begin(), fields.end(),
                           [&](const auto& f) { return f.context == context && f.tag == tag; });
    return it == fields.end() ? nullptr : &*it;
}

// The same TIFF bytes are read once bare and once wrapped in an APP1 segment, and both must give
// the same result without a log line.
TEST(ReadShootingExif, KeepsOnlyPrimaryShootingTagsFromTiffAndJpeg) {
    const Bytes tiff = build_tiff(camera_tiff());
    const std::vector<std::pair<const char*, Bytes>> containers = {
        {"bare TIFF", tiff},
        {"JPEG Exif APP1", insert_after_soi(header_only_jpeg(64, 48), exif_app1(tiff))},
    };
    for (const auto& [name, data] : containers) {
        SCOPED_TRACE(name);
        LogCapture log(log::kJpegMetadata);
        const ShootingExif exif = read_shooting_exif(data);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(exif.orientation, 6u);
        // Pairs compare by context first and then by tag, so this list has to stand in that order
        // to match the sorted result. A new kept tag belongs at its sorted place.
        const std::vector<std::pair<ExifContext, std::uint16_t>> expected = {
            {ExifContext::Tiff, 0x010F}, {ExifContext::Tiff, 0x0110}, {ExifContext::Tiff, 0x0132},
            {ExifContext::Exif, 0x829A}, {ExifContext::Exif, 0x829D}, {ExifContext::Exif, 0x8827},
            {ExifContext::Exif, 0x9000}, {ExifContext::Exif, 0xA434}};
        auto got = keys(exif.fields);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        const ExifField* make = find(exif.fields, ExifContext::Tiff, 0x010F);
        ASSERT_NE(make, nullptr);
        EXPECT_EQ(make->value.type, ExifType::Ascii);
        // The explicit length of 6 keeps the closing NUL in the string. Built from the literal
        // alone, the string would end after the 5 letters.
        EXPECT_EQ(make->value.bytes, text(std::string("Maker\0", 6)));
        EXPECT_EQ(make->ifd, 0);
        const ExifField* exposure = find(exif.fields, ExifContext::Exif, 0x829A);
        ASSERT_NE(exposure, nullptr);  // values come in big-endian order whatever the file's order
        EXPECT_EQ(exposure->value.bytes, bytes({0, 0, 0, 1, 0, 0, 0, 250}));
    }
}

// Both duplicates are tested at once: a kept field, where "First" must win, and Orientation, where
// 8 must win over 3.
TEST(ReadShootingExif, FirstOccurrenceOfATagWins) {
    TiffSpec layout;
    layout.ifd0 = {ascii(0x010F, "First"), ascii(0x010F, "Second"), short_entry(0x0112, 8),
                   short_entry(0x0112, 3)};
    const ShootingExif exif = read_shooting_exif(build_tiff(layout));
    // Two Makes collapse into one field, and Orientation adds none because it is reported in its
    // own member.
    ASSERT_EQ(exif.fields.size(), 1u);
    EXPECT_EQ(exif.fields[0].value.bytes, text(std::string("First\0", 6)));
    EXPECT_EQ(exif.orientation, 8u);
}

// The value must lie in 1 to 8 and be stored in one of the integer types tried here, signed or
// unsigned. Anything else leaves the orientation unset, and the reader does not clamp it.
TEST(ReadShootingExif, OrientationOnlyFromOneToEightAsInteger) {
    struct Case {
        const char* name;
        TiffEntry entry;
        // An empty optional means that the stored value must be treated as if there were no
        // orientation.
        std::optional<std::uint32_t> expected;
    };
    // The raw numbers are TIFF type codes: 1 is BYTE, 8 is SSHORT and 9 is SLONG. 0xFFFFFFFA is -6
    // in two's complement, so a reader that ignored the sign would see a huge number and one that
    // dropped it would see a valid 6. The SSHORT bytes 3, 0 have the low byte first and mean 3.
    const std::vector<Case> cases = {
        {"SHORT 1", short_entry(0x0112, 1), 1u},
        {"SHORT 8", short_entry(0x0112, 8), 8u},
        {"SHORT 0", short_entry(0x0112, 0), std::nullopt},
        {"SHORT 9", short_entry(0x0112, 9), std::nullopt},
        {"BYTE 3", TiffEntry{0x0112, 1, 1, bytes({3})}, 3u},
        {"LONG 5", long_entry(0x0112, 5), 5u},
        {"SLONG 6, as some Panasonic cameras write it", long_entry(0x0112, 6, 9), 6u},
        {"SSHORT 3", TiffEntry{0x0112, 8, 1, bytes({3, 0})}, 3u},
        {"SLONG -6", long_entry(0x0112, 0xFFFFFFFA, 9), std::nullopt},
        {"RATIONAL 6/1", rational(0x0112, 6, 1), std::nullopt},
        {"ASCII", ascii(0x0112, "6"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TiffSpec layout;
        layout.ifd0 = {ascii(0x010F, "Maker"), c.entry};
        EXPECT_EQ(read_shooting_exif(build_tiff(layout)).orientation, c.expected);
    }
}

// A file that merely has no EXIF is normal and must not fill the log. Input that cannot be parsed
// must log exactly one line. Either way the caller gets an empty result.
TEST(ReadShootingExif, NoExifIsSilentAndOtherFailuresWarnOnce) {
    const Bytes tiff = build_tiff(camera_tiff());
    TiffSpec looped;
    looped.ifd0 = {ascii(0x010F, "Maker")};
    looped.ifd1 = {ascii(0x010F, "Thumb")};
    Bytes loop = build_tiff(looped);
    // IFD1's next pointer leads back to IFD0: an endless chain.
    const std::size_t ifd1_at = 8 + 2 + 12 + 4 + 6;
    // With one entry, IFD0 takes 2 + 12 + 4 bytes after the 8-byte header, and "Maker" with its
    // NUL takes 6 more, so IFD1 starts at 32. Its next pointer follows the count and the entry, at
    // 46. The low byte comes first there, so setting it to 8 makes the pointer lead to IFD0.
    loop[ifd1_at + 2 + 12] = 8;
    struct Case {
        const char* name;
        Bytes data;
        bool warns;
    };
    // The TIFF cut at 40 bytes still holds two whole IFD0 entries and half of a third (8 + 2 + 24
    // + 6), yet no fields may come back: a failed read gives nothing rather than a part. In the
    // damaged JPEG the APP0 length of 0x4000 runs far past the end, so the reader cannot tell
    // whether EXIF would follow.
    const std::vector<Case> cases = {
        {"JPEG without EXIF", header_only_jpeg(64, 48), false},
        {"JPEG whose only APP1 is XMP",
         insert_after_soi(header_only_jpeg(64, 48),
                          segment(0xE1, text("http://ns.adobe.com/xap/1.0/\0<x/>"))),
         false},
        {"TIFF cut inside IFD0", Bytes(tiff.begin(), tiff.begin() + 40), true},
        {"unknown container", text("FUJIFILMCCD-RAW 0201FF383501"), true},
        {"empty buffer", {}, true},
        {"IFD chain that loops", loop, true},
        {"JPEG with damaged header before any EXIF", bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x01}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::kJpegMetadata);
        const ShootingExif exif = read_shooting_exif(c.data);
        EXPECT_TRUE(exif.fields.empty());
        EXPECT_FALSE(exif.orientation.has_value());
        const auto lines = log.lines();
        if (c.warns) {
            // An ASSERT, because the next checks read the first line. If it fails, the whole test
            // ends and the remaining cases do not run.
            ASSERT_EQ(lines.size(), 1u);
            // Searching backwards from position 0 can match only at the very start, so this is a
            // starts-with check.
            EXPECT_EQ(lines[0].rfind(kReadWarning, 0), 0u) << lines[0];
            // The line must be longer than the prefix, so that the log also says why the read
            // failed.
            EXPECT_GT(lines[0].size(), kReadWarning.size());
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Pins the limit from both sides. One IFD too many makes the whole read fail with a warning, and
// the IFDs before the limit are not returned either.
TEST(ReadShootingExif, ChainOfNineIfdsIsRefused) {
    // Nine chained IFDs of one entry each; eight would be accepted.
    for (int count : {8, 9}) {
        SCOPED_TRACE(count);
        // Little-endian header: byte order mark, 42, and the first IFD at offset 8.
        Bytes tiff = text("II") + bytes({42, 0, 8, 0, 0, 0});
        for (int i = 0; i < count; ++i) {
            // Each IFD here is 2 + 12 + 4 = 18 bytes long, so the next one starts 18 bytes after
            // the current end: 8, 26, 44 and so on. The last IFD gets 0, which ends the chain.
            const std::uint32_t next = i + 1 < count ? static_cast<std::uint32_t>(tiff.size() + 18) : 0;
            // One entry: tag 0x010F, type 2 (ASCII), count 2, and the value "A" with its NUL
            // stored inside the entry because it fits in 4 bytes. The next pointer is written low
            // byte first. The ninth IFD starts at 152, so two bytes are plenty.
            tiff = tiff + bytes({1, 0, 0x0F, 0x01, 2, 0, 2, 0, 0, 0, 'A', 0, 0, 0}) +
                   bytes({int(next & 0xFF), int(next >> 8), 0, 0});
        }
        LogCapture log(log::kJpegMetadata);
        const ShootingExif exif = read_shooting_exif(tiff);
        EXPECT_EQ(exif.fields.empty(), count == 9);
        EXPECT_EQ(log.lines().size(), count == 9 ? 1u : 0u);
    }
}

// --- writing -----------------------------------------------------------------

ExifField field(ExifContext context, std::uint16_t tag, ExifType type, Bytes value, std::uint16_t ifd = 0) {
    // ExifField takes the tag before the context, the other way round from this helper's
    // parameters.
    return ExifField{tag, context, ifd, ExifValue{type, std::move(value)}};
}

// The NUL is added as a counted string, since appending the literal "\0" would add nothing.
// "Maker" thus becomes 6 bytes, the form in which the reader returns ASCII values.
ExifField ascii_field(ExifContext context, std::uint16_t tag, const std::string& s) {
    return field(context, tag, ExifType::Ascii, text(s + std::string(1, '\0')));
}

// An independent reader of what the writer produced: big-endian TIFF only.
struct WrittenEntry {
    std::uint16_t tag, type;
    // Holds the value itself when it takes at most 4 bytes, and otherwise its offset from the
    // start of the TIFF. The tests decide which by type and count.
    std::uint32_t count, value_or_offset;
};
// The offsets count from the start of the TIFF, not from the start of the JPEG. A next of 0 means
// that no further IFD follows.
struct WrittenIfd {
    std::uint32_t offset;
    std::vector<WrittenEntry> entries;
    std::uint32_t next;
};
// Joins bytes with the most significant first: 0, 0, 1, 64 gives 320. The width may be at most 4
// to fit the result. The checked access throws when an offset leads outside the data, so a bad
// structure fails the test instead of yielding stray bytes.
std::uint32_t be(const Bytes& b, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | b.at(at + i);
    return v;
}
// Reads the layout directly, without the production reader, so that a mistake shared by writer and
// reader would still show.
WrittenIfd read_ifd(const Bytes& tiff, std::uint32_t offset) {
    WrittenIfd ifd{offset, {}, 0};
    const std::uint32_t count = be(tiff, offset, 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each and follow the 2-byte count.
        const std::size_t e = offset + 2 + 12 * i;
        ifd.entries.push_back({static_cast<std::uint16_t>(be(tiff, e, 2)),
                               static_cast<std::uint16_t>(be(tiff, e + 2, 2)), be(tiff, e + 4, 4),
                               be(tiff, e + 8, 4)});
    }
    // The next pointer stands right after the last entry. For an IFD at 8 with 4 entries that is 8
    // + 2 + 48 = 58.
    ifd.next = be(tiff, offset + 2 + 12 * count, 4);
    return ifd;
}

// Takes the TIFF out of the first header segment, where the writer must have put its APP1. An
// ASSERT cannot be used in a function that returns a value, so missing segments are recorded as a
// failure and an empty buffer is returned.
Bytes written_tiff(const Bytes& jpeg) {
    const auto segments = header_segments(jpeg);
    EXPECT_FALSE(segments.empty());
    if (segments.empty()) return {};
    EXPECT_EQ(segments[0].code, 0xE1);
    // Skips the 6 bytes "Exif" and two NULs that come before the TIFF.
    return Bytes(segments[0].payload.begin() + 6, segments[0].payload.end());
}

TEST(AttachShootingExif, WritesBigEndianIfd0AndExifIfdInAscendingOrder) {
    // The input is unsorted and holds duplicates, tags that must be dropped and tags the writer
    // sets itself. Later lines refer to two entries by position, 5 for the lens and 10 for the
    // thumbnail's Make, so new entries belong at the end.
    const std::vector<ExifField> fields = {
        ascii_field(ExifContext::Tiff, 0x0110, "Model X"),
        ascii_field(ExifContext::Tiff, 0x010F, "Maker"),
        ascii_field(ExifContext::Tiff, 0x010F, "Second maker"),
        field(ExifContext::Exif, 0x829D, ExifType::Rational, bytes({0, 0, 0, 28, 0, 0, 0, 10})),
        field(ExifContext::Exif, 0x829A, ExifType::Rational, bytes({0, 0, 0, 1, 0, 0, 0, 250})),
        ascii_field(ExifContext::Exif, 0xA434, "Lens"),  // odd length: the next value must still start even
        ascii_field(ExifContext::Exif, 0x9003, "2024:01:02 03:04:05"),
        field(ExifContext::Tiff, 0x0112, ExifType::Short, bytes({0, 6})),  // replaced by Orientation 1
        field(ExifContext::Exif, 0xA002, ExifType::Long, bytes({0, 0, 0, 9})),
        field(ExifContext::Gps, 0x0002, ExifType::Rational, bytes({0, 0, 0, 35, 0, 0, 0, 1})),
        ascii_field(ExifContext::Tiff, 0x010F, "thumbnail maker"),
        field(ExifContext::Tiff, 0x0201, ExifType::Long, bytes({0, 0, 0, 8})),
        field(ExifContext::Tiff, 0x8769, ExifType::Long, bytes({0, 0, 0, 8})),
    };
    std::vector<ExifField> with_thumbnail = fields;
    // Moves the last Make to the thumbnail's IFD. Nothing from there may be written.
    with_thumbnail[10].ifd = 1;
    const Bytes target = header_only_jpeg(320, 200);
    auto result = attach_shooting_exif(PreviewJpeg{target, 320, 200}, with_thumbnail);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->width, 320u);
    EXPECT_EQ(result->height, 200u);

    const Bytes tiff = written_tiff(result->data);
    ASSERT_GE(tiff.size(), 8u);
    EXPECT_EQ(Bytes(tiff.begin(), tiff.begin() + 8), bytes({'M', 'M', 0, 42, 0, 0, 0, 8}));
    const WrittenIfd ifd0 = read_ifd(tiff, 8);
    EXPECT_EQ(ifd0.next, 0u) << "no second image";
    std::vector<std::uint16_t> ifd0_tags;
    std::uint32_t exif_offset = 0;
    // The loop records the order of the tags and picks up the pointer to the Exif IFD. A missing
    // pointer leaves exif_offset at 0, which the assertion below catches before it is followed.
    for (const auto& e : ifd0.entries) {
        ifd0_tags.push_back(e.tag);
        if (e.tag == 0x8769) exif_offset = e.value_or_offset;
        if (e.tag == 0x0112) {
            EXPECT_EQ(e.type, 3);
            EXPECT_EQ(e.count, 1u);
            EXPECT_EQ(e.value_or_offset, 0x00010000u);  // SHORT 1, left-justified
        }
    }
    // 0x8769 was also in the input, with the value 8. Had that been copied, the pointer would lead
    // back to IFD0, and the Exif tags checked below would not match.
    EXPECT_EQ(ifd0_tags, (std::vector<std::uint16_t>{0x010F, 0x0110, 0x0112, 0x8769}));
    ASSERT_NE(exif_offset, 0u);
    EXPECT_EQ(exif_offset % 2, 0u);
    const WrittenIfd exif = read_ifd(tiff, exif_offset);
    std::vector<std::uint16_t> exif_tags;
    for (const auto& e : exif.entries) {
        exif_tags.push_back(e.tag);
        // Works out the value size well enough for the types expected here: 8 bytes for each
        // RATIONAL (type 5), otherwise 1 per count. "Lens" with its NUL gives 5, so it is stored
        // by offset. A single LONG counts as 1 here but has 4 bytes, which also fit in the entry.
        if (e.count * (e.type == 5 ? 8 : 1) > 4) {
            EXPECT_EQ(e.value_or_offset % 2, 0u) << std::hex << e.tag;
        }
        if (e.tag == 0xA002) {
            // The size comes from the preview, not from the 9 in the input. It must be a LONG: a
            // SHORT 320 would be left-justified and read here as 0x01400000.
            EXPECT_EQ(e.value_or_offset, 320u);
        }
        if (e.tag == 0xA003) {
            EXPECT_EQ(e.value_or_offset, 200u);
        }
    }
    // 0xA003 was not in the input, so the writer has to add it itself.
    EXPECT_EQ(exif_tags, (std::vector<std::uint16_t>{0x829A, 0x829D, 0x9003, 0xA002, 0xA003, 0xA434}));

    // Read back through the reader: the first Make, values unchanged.
    const ShootingExif back = read_shooting_exif(result->data);
    EXPECT_EQ(back.orientation, 1u);
    const ExifField* make = find(back.fields, ExifContext::Tiff, 0x010F);
    ASSERT_NE(make, nullptr);
    EXPECT_EQ(make->value.bytes, text(std::string("Maker\0", 6)));
    const ExifField* lens = find(back.fields, ExifContext::Exif, 0xA434);
    ASSERT_NE(lens, nullptr);
    // The value must come back as the original 5 bytes: padding added for even alignment may not
    // be counted as part of it.
    EXPECT_EQ(lens->value, fields[5].value);
    EXPECT_EQ(find(back.fields, ExifContext::Gps, 0x0002), nullptr);
}

// Old Exif segments must go wherever they stand among the others, here before and after the two
// segments that stay. Both of those are APP1 as well, so the marker code alone cannot decide.
TEST(AttachShootingExif, ReplacesOnlyExifApp1AndKeepsTheRestInOrder) {
    const Bytes old_exif = exif_app1(build_tiff(camera_tiff()));
    const Bytes xmp = segment(0xE1, text("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
    const Bytes short_app1 = segment(0xE1, text("Exif"));  // too short to be an Exif segment: kept
    const Bytes source = header_only_jpeg(64, 48, old_exif + xmp + short_app1 + old_exif);
    // header_only_jpeg puts APP0 first; fill bytes ahead of a marker are kept with it.
    Bytes with_fill = source;
    const Bytes sof = frame(64, 48);
    // Finds the frame header by its exact bytes, which requires header_only_jpeg to build it with
    // the same frame call.
    const auto sof_at = std::search(with_fill.begin(), with_fill.end(), sof.begin(), sof.end());
    // The marker FF C0 becomes FF FF FF C0, which JPEG allows. The insertion invalidates sof_at,
    // so it must not be used after this line.
    with_fill.insert(sof_at, {0xFF, 0xFF});
    // An empty field list still produces an Exif segment; the last checks of this test read
    // Orientation 1 back from it.
    auto result = attach_shooting_exif(PreviewJpeg{with_fill, 64, 48}, {});
    ASSERT_TRUE(result) << result.error().message;
    const auto segments = header_segments(result->data);
    std::vector<std::uint8_t> codes;
    for (const auto& s : segments) codes.push_back(s.code);
    // In order: the new Exif, APP0, the XMP, the short APP1, the frame header and the start of
    // scan. Both old Exif segments are gone.
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{0xE1, 0xE0, 0xE1, 0xE1, 0xC0, 0xDA}));
    // The 4 bytes skipped are the marker and the length, which the parsed payload does not
    // include.
    EXPECT_EQ(segments[2].payload, Bytes(xmp.begin() + 4, xmp.end()));
    EXPECT_EQ(segments[3].payload, text("Exif"));
    // Everything from the frame header on is copied unchanged, fill bytes included.
    const Bytes tail(with_fill.end() - static_cast<std::ptrdiff_t>(sof.size() + 2 + 2 + 12 + 10),
                     with_fill.end());
    // Both sides are compared from their last byte backwards, because the replaced segments shift
    // the positions counted from the front.
    EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), result->data.rbegin()));
    const ShootingExif back = read_shooting_exif(result->data);
    EXPECT_TRUE(back.fields.empty());
    EXPECT_EQ(back.orientation, 1u);
}

TEST(AttachShootingExif, Failures) {
    const Bytes good = header_only_jpeg(64, 48);
    // The payload contains NULs, so its length of 14 is given explicitly.
    const Bytes app0 = segment(0xE0, text(std::string("JFIF\0\1\2\0\0\1\0\1\0\0", 14)));
    struct Case {
        const char* name;
        Bytes target;
        std::vector<ExifField> fields;
        std::string message;
    };
    // The first two cases fail on the fields with a good target, the others on the target with no
    // fields. A segment length counts its own 2 bytes, so 1 is impossible, and 9 promises 7 more
    // bytes where only 3 follow. The value of 3 bytes would be one and a half SHORTs.
    const std::vector<Case> cases = {
        {"value not a whole number of elements",
         good,
         {field(ExifContext::Exif, 0x8827, ExifType::Short, bytes({1, 2, 3}))},
         "撮影EXIFの書き出しに失敗しました"},
        {"unknown value type",
         good,
         {field(ExifContext::Tiff, 0x010F, static_cast<ExifType>(99), bytes({1}))},
         "撮影EXIFの書き出しに失敗しました"},
        {"one byte target", bytes({0xFF}), {}, "EXIF付与先がJPEGではありません"},
        {"empty target", {}, {}, "EXIF付与先がJPEGではありません"},
        {"PNG target", text("\x89PNG\r\n\x1A\n"), {}, "EXIF付与先がJPEGではありません"},
        {"ends right after APP0", bytes({0xFF, 0xD8}) + app0, {}, "JPEGの画像データが見つかりません"},
        {"non-marker byte after SOI",
         bytes({0xFF, 0xD8, 0x00, 0xFF, 0xD9}),
         {},
         "JPEGの画像データが見つかりません"},
        {"ends inside fill bytes",
         bytes({0xFF, 0xD8}) + app0 + bytes({0xFF, 0xFF}),
         {},
         "JPEGマーカーが未完成です"},
        {"length cut off", bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00}), {}, "JPEGセグメント長がありません"},
        {"length below 2",
         bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xD9}),
         {},
         "JPEGセグメント長が不正です"},
        {"segment past the end",
         bytes({0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x09, 1, 2, 3}),
         {},
         "JPEGセグメント長が不正です"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = attach_shooting_exif(PreviewJpeg{c.target, 64, 48}, c.fields);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        // This message is the same for different writing errors, so the cause must say more.
        if (c.message == "撮影EXIFの書き出しに失敗しました") {
            EXPECT_FALSE(result.error().cause.empty());
        }
    }
}

TEST(AttachShootingExif, CopyrightThatOverflowsTheSegmentIsRefused) {
    const Bytes target = header_only_jpeg(64, 48);
    // The length is that of the stored value with its NUL, hence one letter less. It must be at
    // least 1.
    auto with_copyright = [&](std::size_t length) {
        std::vector<ExifField> fields = {
            ascii_field(ExifContext::Tiff, 0x8298, std::string(length - 1, 'c'))};
        return attach_shooting_exif(PreviewJpeg{target, 64, 48}, fields);
    };
    // Measure the structure around a small Copyright, then size one to the limit.
    auto small = with_copyright(100);
    ASSERT_TRUE(small);
    // What remains is the size of everything around the value. 100 is even, so no padding byte
    // distorts the measurement.
    const std::size_t overhead = written_tiff(small->data).size() - 100;
    // A segment length of at most 65535 includes its own 2 bytes and the 6-byte Exif header, which
    // leaves 65527 for the TIFF. The largest even size below that is 65526.
    const std::size_t fitting = 65526 - overhead;  // structures are of even size; 65527 is the limit
    auto at_limit = with_copyright(fitting);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(written_tiff(at_limit->data).size(), 65526u);
    // Two more bytes keep the size even and give 65528, the first even size over the limit.
    auto over = with_copyright(fitting + 2);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "撮影EXIFがJPEGのセグメント上限を超えました");
    // 200000 does not fit in 16 bits. Cut down to them it would look like 3392 and seem to fit, so
    // the check has to use the full size.
    auto huge = with_copyright(200000);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message, "撮影EXIFがJPEGのセグメント上限を超えました");
}

}  // namespace
}  // namespace norvelle::jpeg_extractor::metadata
