// The EXIF reader on hostile TIFF structures: what it keeps, what it skips,
// when it warns, and how much memory it takes for a structure built to make a
// reader copy gigabytes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/log.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "support.hpp"

// Every allocation of this test program through operator new is counted, so
// a test can take the peak of the bytes held during one call.
namespace {
std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);
}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t held = g_held.fetch_add(size) + size;
    std::size_t peak = g_peak.load();
    while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    g_held.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}

void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace norvelle::jpeg_extractor::metadata {
namespace {

using namespace norvelle::jpeg_test;

Bytes le16(std::uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF)});
}
Bytes le32(std::uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24 & 0xFF)});
}

// One entry as it stands in the file: `value` is the inline value or the offset.
struct Raw {
    std::uint16_t tag, type;
    std::uint32_t count, value;
};

Bytes ifd(const std::vector<Raw>& entries, std::uint32_t next = 0) {
    Bytes out = le16(static_cast<std::uint32_t>(entries.size()));
    for (const Raw& e : entries) out = out + le16(e.tag) + le16(e.type) + le32(e.count) + le32(e.value);
    return out + le32(next);
}

// A little-endian TIFF with IFD0 at 8 and the other pieces at their offsets.
Bytes tiff(const Bytes& ifd0, const std::vector<std::pair<std::uint32_t, Bytes>>& pieces = {},
           std::uint32_t ifd0_offset = 8) {
    Bytes out = text("II") + le16(42) + le32(ifd0_offset) + ifd0;
    for (const auto& [at, piece] : pieces) {
        if (out.size() < at + piece.size()) out.resize(at + piece.size());
        std::copy(piece.begin(), piece.end(), out.begin() + at);
    }
    return out;
}

constexpr std::uint32_t kExifAt = 200;
constexpr std::uint32_t kDataAt = 400;

const Raw kMake{0x010F, 2, 6, kDataAt};  // "Maker\0" at kDataAt
const Raw kOrientation{0x0112, 3, 1, 6};
const Raw kExifPointer{0x8769, 4, 1, kExifAt};
const Raw kIso{0x8827, 3, 1, 400};
const std::pair<std::uint32_t, Bytes> kMakeText{kDataAt, text(std::string("Maker\0", 6))};

using Key = std::pair<ExifContext, std::uint16_t>;

TEST(ExifHostile, DamagedStructuresKeepWhatReadsAndWarnOnlyWhenNothingCan) {
    struct Case {
        const char* name;
        Bytes data;
        std::vector<Key> kept;
        std::optional<std::uint32_t> orientation;
        bool warns;
    };
    const std::vector<Key> make_and_iso = {{ExifContext::Tiff, 0x010F}, {ExifContext::Exif, 0x8827}};
    const std::vector<Key> make_only = {{ExifContext::Tiff, 0x010F}};
    const std::vector<Case> cases = {
        {"sound structure",
         tiff(ifd({kMake, kOrientation, kExifPointer}), {{kExifAt, ifd({kIso})}, kMakeText}), make_and_iso,
         6u, false},
        {"IFD1 chained to itself",
         tiff(ifd({kMake, kOrientation}, kExifAt), {{kExifAt, ifd({kMake}, kExifAt)}, kMakeText}),
         {},
         std::nullopt,
         true},
        {"IFD1 chained back to IFD0",
         tiff(ifd({kMake, kOrientation}, kExifAt), {{kExifAt, ifd({kMake}, 8)}, kMakeText}),
         {},
         std::nullopt,
         true},
        {"Exif IFD that is IFD0 itself", tiff(ifd({kMake, kOrientation, {0x8769, 4, 1, 8}}), {kMakeText}),
         make_only, 6u, false},
        {"Exif IFD pointing at itself is read once",
         tiff(ifd({kMake, kExifPointer}), {{kExifAt, ifd({kIso, {0x8769, 4, 1, kExifAt}})}, kMakeText}),
         make_and_iso, std::nullopt, false},
        {"Exif IFD past the end", tiff(ifd({kMake, kOrientation, {0x8769, 4, 1, 0xFFFFFFF0}}), {kMakeText}),
         make_only, 6u, false},
        {"Exif IFD whose entry count runs past the end",
         tiff(ifd({kMake, kExifPointer}), {{kExifAt, le16(0xFFFF) + ifd({kIso})}, kMakeText}), make_only,
         std::nullopt, false},
        {"IFD0 past the end", tiff({}, {}, 0x7FFFFFFF), {}, std::nullopt, true},
        {"IFD0 whose entry count runs past the end", tiff(le16(500) + ifd({kMake})), {}, std::nullopt, true},
        {"value offset past the end",
         tiff(ifd({{0x010F, 2, 6, 0xFFFFFFFF}, kOrientation, kExifPointer}), {{kExifAt, ifd({kIso})}}),
         {{ExifContext::Exif, 0x8827}},
         6u,
         false},
        {"value offset that wraps with its size",
         tiff(ifd({{0x010F, 2, 16, 0xFFFFFFF8}, kExifPointer}), {{kExifAt, ifd({kIso})}}),
         {{ExifContext::Exif, 0x8827}},
         std::nullopt,
         false},
        {"RATIONAL count whose byte size overflows 32 bits",
         tiff(ifd({kMake, kExifPointer}), {{kExifAt, ifd({{0x829A, 5, 0xFFFFFFFF, 8}, kIso})}, kMakeText}),
         make_and_iso, std::nullopt, false},
        {"DOUBLE count whose byte size is 2^32, 0 in 32 bits",
         tiff(ifd({kMake, kExifPointer}), {{kExifAt, ifd({{0x829A, 12, 0x20000000, 0}, kIso})}, kMakeText}),
         make_and_iso, std::nullopt, false},
        {"orientation whose count runs past the end is passed over for the next",
         tiff(ifd({kMake, {0x0112, 3, 0x40000000, 8}, {0x0112, 3, 1, 3}}), {kMakeText}), make_only, 3u,
         false},
        {"unknown field type",
         tiff(ifd({{0x010F, 0x0D01, 6, kDataAt}, kOrientation}), {kMakeText}),
         {},
         6u,
         false},
        {"Artist of 64 KiB + 1 bytes is skipped",
         tiff(ifd({kMake, {0x013B, 2, 65537, 1000}}), {kMakeText, {1000, Bytes(65537, 'a')}}), make_only,
         std::nullopt, false},
        {"Artist of 64 KiB is kept",
         tiff(ifd({kMake, {0x013B, 2, 65536, 1000}}), {kMakeText, {1000, Bytes(65536, 'a')}}),
         {{ExifContext::Tiff, 0x010F}, {ExifContext::Tiff, 0x013B}},
         std::nullopt,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(log::kJpegMetadata);
        const ShootingExif exif = read_shooting_exif(c.data);
        std::vector<Key> got;
        for (const auto& f : exif.fields) got.emplace_back(f.context, f.tag);
        EXPECT_EQ(got, c.kept);
        EXPECT_EQ(exif.orientation, c.orientation);
        EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u);
    }
}

// A DNG-like structure whose 200 Exif entries all name one 8 MiB blob: a
// reader that copies every value it meets holds gigabytes; this one holds only
// the kept values, and none of the blob-sized ones.
TEST(ExifHostile, SharedBlobIsNeverCopied) {
    constexpr std::uint32_t kBlobBytes = 8 * 1024 * 1024;
    constexpr std::uint32_t kBlobAt = 8192;
    std::vector<Raw> exif_entries = {kIso};
    for (std::uint32_t tag = 0x8828; exif_entries.size() < 200; ++tag)
        exif_entries.push_back(Raw{static_cast<std::uint16_t>(tag), 7, kBlobBytes, kBlobAt});
    const Bytes ifd0 = ifd({kMake, kOrientation, {0xC612, 1, 4, 0x00000401}, kExifPointer});
    Bytes file = tiff(ifd0, {{kExifAt, ifd(exif_entries)}, kMakeText});
    file.resize(kBlobAt + kBlobBytes, 0x55);

    const std::size_t before = g_held.load();
    g_peak.store(before);
    const ShootingExif exif = read_shooting_exif(file);
    const std::size_t peak = g_peak.load() - before;

    EXPECT_LT(peak, std::size_t{64} * 1024 * 1024);
    EXPECT_EQ(exif.orientation, 6u);
    std::size_t blob_sized = 0;
    for (const auto& f : exif.fields) blob_sized += f.value.bytes.size() >= kBlobBytes;
    EXPECT_EQ(blob_sized, 0u);
    RecordProperty("peak_bytes", std::to_string(peak));
}

}  // namespace
}  // namespace norvelle::jpeg_extractor::metadata
