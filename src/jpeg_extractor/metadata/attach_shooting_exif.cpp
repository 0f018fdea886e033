// Writing the shooting EXIF: a small big-endian TIFF writer of our own (IFD0
// with the Exif pointer, the Exif IFD, nothing else) and the splice that puts
// it into a JPEG as the only Exif APP1, directly after SOI.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor::metadata {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kExifPointerTag = 0x8769;
constexpr std::uint16_t kPixelXDimensionTag = 0xA002;
constexpr std::uint16_t kPixelYDimensionTag = 0xA003;
constexpr std::size_t kMaxTiffInSegment = 65535 - 8;  // APP1 length field counts itself and "Exif\0\0"

// Tags that describe a file's own layout; they would point into nothing here.
constexpr std::array<std::uint16_t, 10> kLayoutTags = {
    0x0111, 0x0117, 0x0144, 0x0145,  // strip and tile offsets and byte counts
    0x0201, 0x0202,                  // thumbnail offset and length
    0x8769, 0x8825, 0xA005,          // Exif, GPS and Interop IFD pointers
    0x014A,                          // SubIFDs
};

struct Entry {
    std::uint16_t tag;
    ExifType type;
    std::span<const std::uint8_t> bytes;
};

// An IFD under construction: entries in ascending tag order, each tag once.
struct Ifd {
    std::vector<Entry> entries;
    std::vector<std::uint8_t> owned_values[3];  // storage for the added fields' bytes

    std::size_t out_of_line_size() const {
        std::size_t total = 0;
        for (const auto& e : entries)
            if (e.bytes.size() > 4) total += e.bytes.size() + (e.bytes.size() & 1);
        return total;
    }
    std::size_t size() const { return 2 + entries.size() * 12 + 4 + out_of_line_size(); }
};

bool is_layout_tag(std::uint16_t tag) {
    return std::find(kLayoutTags.begin(), kLayoutTags.end(), tag) != kLayoutTags.end();
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 24);
    out[at + 1] = static_cast<std::uint8_t>(v >> 16);
    out[at + 2] = static_cast<std::uint8_t>(v >> 8);
    out[at + 3] = static_cast<std::uint8_t>(v);
}

std::vector<std::uint8_t> be_bytes(std::uint32_t v, std::size_t width) {
    std::vector<std::uint8_t> b(width);
    for (std::size_t i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    return b;
}

// Adds `e` unless its tag is there already (the first occurrence wins).
void add_once(Ifd& ifd, const Entry& e) {
    const bool seen =
        std::any_of(ifd.entries.begin(), ifd.entries.end(), [&](const Entry& x) { return x.tag == e.tag; });
    if (!seen) ifd.entries.push_back(e);
}

// Sets `tag` to a value of our own, replacing any field given for it.
void set_owned(Ifd& ifd, int slot, std::uint16_t tag, ExifType type, std::vector<std::uint8_t> bytes) {
    ifd.owned_values[slot] = std::move(bytes);
    std::erase_if(ifd.entries, [&](const Entry& x) { return x.tag == tag; });
    ifd.entries.push_back(Entry{tag, type, ifd.owned_values[slot]});
}

// Writes the IFD at `at` (even), its values right behind it; returns the end.
std::size_t write_ifd(std::vector<std::uint8_t>& out, std::size_t at, const Ifd& ifd) {
    put16(out, at, static_cast<std::uint32_t>(ifd.entries.size()));
    std::size_t value_at = at + 2 + ifd.entries.size() * 12 + 4;  // next-IFD offset stays 0
    std::size_t entry_at = at + 2;
    for (const auto& e : ifd.entries) {
        put16(out, entry_at, e.tag);
        put16(out, entry_at + 2, static_cast<std::uint16_t>(e.type));
        put32(out, entry_at + 4, static_cast<std::uint32_t>(e.bytes.size() / element_size(e.type)));
        if (e.bytes.size() <= 4) {
            std::copy(e.bytes.begin(), e.bytes.end(),
                      out.begin() + static_cast<std::ptrdiff_t>(entry_at + 8));
        } else {
            put32(out, entry_at + 8, static_cast<std::uint32_t>(value_at));
            std::copy(e.bytes.begin(), e.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(value_at));
            value_at += e.bytes.size() + (e.bytes.size() & 1);  // the next value starts at an even offset
        }
        entry_at += 12;
    }
    return value_at;
}

struct Layout {
    Ifd ifd0;
    Ifd exif;
};

// Sorts the given fields into the two IFDs; fails on a value the TIFF format
// cannot carry.
Status build_layout(std::span<const ExifField> fields, std::uint32_t width, std::uint32_t height,
                    Layout& layout) {
    for (const auto& f : fields) {
        const std::size_t unit = element_size(f.value.type);
        if (unit == 0)
            return fail("撮影EXIFの書き出しに失敗しました",
                        "tag " + std::to_string(f.tag) + " has the unknown type " +
                            std::to_string(static_cast<unsigned>(f.value.type)));
        if (f.value.bytes.size() % unit != 0 || f.value.bytes.size() / unit > UINT32_MAX)
            return fail("撮影EXIFの書き出しに失敗しました",
                        "tag " + std::to_string(f.tag) + " holds no whole number of elements");
        if (f.ifd != 0 || f.value.bytes.empty() || is_layout_tag(f.tag)) continue;
        if (f.context == ExifContext::Tiff) add_once(layout.ifd0, Entry{f.tag, f.value.type, f.value.bytes});
        if (f.context == ExifContext::Exif) add_once(layout.exif, Entry{f.tag, f.value.type, f.value.bytes});
    }
    set_owned(layout.ifd0, 0, kOrientationTag, ExifType::Short, be_bytes(1, 2));
    set_owned(layout.exif, 1, kPixelXDimensionTag, ExifType::Long, be_bytes(width, 4));
    set_owned(layout.exif, 2, kPixelYDimensionTag, ExifType::Long, be_bytes(height, 4));
    layout.ifd0.entries.push_back(
        Entry{kExifPointerTag, ExifType::Long, {}});  // value filled in when written
    auto ascending = [](const Entry& a, const Entry& b) { return a.tag < b.tag; };
    std::sort(layout.ifd0.entries.begin(), layout.ifd0.entries.end(), ascending);
    std::sort(layout.exif.entries.begin(), layout.exif.entries.end(), ascending);
    return {};
}

std::size_t even(std::size_t n) {
    return n + (n & 1);
}

std::vector<std::uint8_t> write_tiff(const Layout& layout, std::size_t total) {
    std::vector<std::uint8_t> tiff(total, 0);
    const std::uint8_t header[8] = {'M', 'M', 0x00, 0x2A, 0x00, 0x00, 0x00, 0x08};
    std::copy(std::begin(header), std::end(header), tiff.begin());
    const std::size_t exif_at = even(8 + layout.ifd0.size());
    std::vector<std::uint8_t> pointer = be_bytes(static_cast<std::uint32_t>(exif_at), 4);
    Ifd ifd0 = layout.ifd0;
    for (auto& e : ifd0.entries)
        if (e.tag == kExifPointerTag) e.bytes = pointer;
    write_ifd(tiff, 8, ifd0);
    write_ifd(tiff, exif_at, layout.exif);
    return tiff;
}

const char* walk_message(detail::WalkStatus status) {
    switch (status) {
        case detail::WalkStatus::MarkerIncomplete:
            return "JPEGマーカーが未完成です";
        case detail::WalkStatus::LengthMissing:
            return "JPEGセグメント長がありません";
        case detail::WalkStatus::LengthInvalid:
            return "JPEGセグメント長が不正です";
        default:
            return "JPEGの画像データが見つかりません";
    }
}

bool is_exif_app1(std::span<const std::uint8_t> jpeg, const detail::Segment& s) {
    constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    return s.code == 0xE1 && s.end - s.payload >= 6 &&
           std::memcmp(jpeg.data() + s.payload, kExifHeader, 6) == 0;
}

}  // namespace

Result<PreviewJpeg> attach_shooting_exif(std::span<const std::uint8_t> jpeg, std::uint32_t width,
                                         std::uint32_t height, std::span<const ExifField> fields) {
    Layout layout;
    if (auto built = build_layout(fields, width, height, layout); !built) return std::move(built).error();
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return fail("EXIF付与先がJPEGではありません");
    const std::size_t tiff_size = even(8 + layout.ifd0.size()) + layout.exif.size();
    if (tiff_size > kMaxTiffInSegment) return fail("撮影EXIFがJPEGのセグメント上限を超えました");

    PreviewJpeg out;
    out.width = width;
    out.height = height;
    out.data.reserve(jpeg.size() + tiff_size + 10);
    const std::size_t app1_length = tiff_size + 8;
    const std::uint8_t head[10] = {0xFF,
                                   0xD8,
                                   0xFF,
                                   0xE1,
                                   static_cast<std::uint8_t>(app1_length >> 8),
                                   static_cast<std::uint8_t>(app1_length),
                                   'E',
                                   'x',
                                   'i',
                                   'f'};
    out.data.insert(out.data.end(), std::begin(head), std::end(head));
    out.data.push_back(0);
    out.data.push_back(0);
    const auto tiff = write_tiff(layout, tiff_size);
    out.data.insert(out.data.end(), tiff.begin(), tiff.end());

    const auto walk = detail::walk_segments(jpeg, 2, SIZE_MAX, [&](const detail::Segment& s) {
        if (!is_exif_app1(jpeg, s))
            out.data.insert(out.data.end(), jpeg.begin() + s.begin, jpeg.begin() + s.end);
    });
    if (walk.status != detail::WalkStatus::Reached) return fail(walk_message(walk.status));
    out.data.insert(out.data.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(walk.terminal), jpeg.end());
    return out;
}

Result<PreviewJpeg> attach_shooting_exif(const PreviewJpeg& jpeg, std::span<const ExifField> fields) {
    return attach_shooting_exif(jpeg.data, jpeg.width, jpeg.height, fields);
}

}  // namespace norvelle::jpeg_extractor::metadata
