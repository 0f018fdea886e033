// Where each container keeps its TIFF structure. Every finder checks each
// length and offset against the buffer before it uses it.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "jpeg_extractor/metadata/exif_tiff.hpp"
#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor::metadata::detail {

namespace {

using Bytes = std::span<const std::uint8_t>;

bool starts(Bytes b, std::size_t at, std::string_view magic) {
    // The size is compared before the subtraction, so an `at` past the end gives false instead of
    // wrapping to a huge remainder.
    return b.size() >= at && b.size() - at >= magic.size() &&
           std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
}

// Reads four bytes unchecked; the caller must have shown that they exist. Each byte is widened
// before its shift so that a high top byte does not land in the sign bit of an int.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
}

bool holds(Bytes b, std::uint64_t offset, std::uint64_t length) {
    // Subtracting instead of adding offset and length keeps the test free of wrapping. An empty
    // range right at the end still holds.
    return offset <= b.size() && length <= b.size() - offset;
}

FoundExif failed(const char* text) {
    return FoundExif{{}, {}, ReadFailure{text}};
}

// An empty `tiff` with no failure means the container is readable but has no Exif, which callers
// can tell apart from failed().
FoundExif primary(Bytes tiff) {
    return FoundExif{tiff, {}, std::nullopt};
}

// The length is given because a view built from the literal alone would stop at the first NUL,
// after 4 characters.
constexpr std::string_view kExifHeader("Exif\0\0", 6);

// The payload of the first Exif APP1 ahead of the image data.
FoundExif from_jpeg(Bytes jpeg) {
    Bytes found;
    // The walk starts at 2, just after SOI, so the caller must have checked those two bytes.
    const auto walk = jpeg_extractor::detail::walk_segments(
        jpeg, 2, SIZE_MAX, [&](const jpeg_extractor::detail::Segment& s) {
            // Cutting the buffer at s.end keeps the header match inside this segment. A segment
            // holding nothing but the 6 header bytes leaves `found` empty, so a later one can
            // still be taken.
            if (found.empty() && s.code == 0xE1 && starts(jpeg.first(s.end), s.payload, kExifHeader))
                found = jpeg.subspan(s.payload + 6, s.end - s.payload - 6);
        });
    // Damage matters only when nothing was found: an Exif segment read before the break is still
    // returned.
    if (found.empty() && walk.status != jpeg_extractor::detail::WalkStatus::Reached)
        return failed("JPEG header segments are damaged before any Exif segment");
    return primary(found);
}

// A RAF keeps its EXIF in the JPEG its header points at (offset and length,
// big-endian, at byte 84).
FoundExif from_raf(Bytes raf) {
    // The two 4-byte fields at 84 and 88 end at byte 92.
    if (raf.size() < 92) return failed("RAF header cut off");
    const std::uint32_t offset = be32(raf.data() + 84);
    const std::uint32_t length = be32(raf.data() + 88);
    if (!holds(raf, offset, length) || length < 4)
        return failed("the RAF header's JPEG lies outside the file");
    const Bytes jpeg = raf.subspan(offset, length);
    if (!starts(jpeg, 0, "\xFF\xD8")) return failed("the RAF header's JPEG is no JPEG");
    return from_jpeg(jpeg);
}

// PNG keeps it in an eXIf chunk.
FoundExif from_png(Bytes png) {
    // Chunks begin after the 8-byte signature.
    std::size_t at = 8;
    while (at < png.size()) {
        if (!holds(png, at, 8)) return failed("PNG chunk header cut off");
        const std::uint32_t length = be32(png.data() + at);
        const Bytes type = png.subspan(at + 4, 4);
        // The extra 4 bytes are the CRC. The sum is made in 64 bits, so a length of 0xFFFFFFFF
        // cannot wrap to a small one.
        if (!holds(png, std::uint64_t{at} + 8, std::uint64_t{length} + 4))
            return failed("PNG chunk runs past the end");
        if (starts(type, 0, "eXIf")) return primary(png.subspan(at + 8, length));
        if (starts(type, 0, "IEND")) break;
        // Length, type and CRC take 12 bytes: a 13-byte IHDR at 8 puts the next chunk at 33. Even
        // an empty chunk moves `at` on, so the loop ends.
        at += 12 + std::size_t{length};
    }
    return {};
}

// WebP keeps it in an EXIF chunk, some writers with an APP1's "Exif\0\0" ahead.
FoundExif from_webp(Bytes webp) {
    // Chunks begin after "RIFF", the 4-byte size and "WEBP".
    std::size_t at = 12;
    while (at < webp.size()) {
        if (!holds(webp, at, 8)) return failed("WebP chunk header cut off");
        const std::uint32_t length = le32(webp.data() + at + 4);
        if (!holds(webp, std::uint64_t{at} + 8, length)) return failed("WebP chunk runs past the end");
        Bytes body = webp.subspan(at + 8, length);
        if (starts(webp, at, "EXIF")) {
            if (starts(body, 0, kExifHeader)) body = body.subspan(6);
            return primary(body);
        }
        // Chunks are padded to an even length: a body of 5 takes 8 + 5 + 1 = 14 bytes. If the last
        // pad byte is absent, `at` lands one past the end and the loop simply stops.
        at += 8 + std::size_t{length} + (length & 1);
    }
    return {};
}

// --- ISO media ----------------------------------------------------------------

struct Box {
    std::uint32_t type = 0;
    // Both offsets count from the start of the file, not of the parent box, and body never exceeds
    // end.
    std::size_t body = 0;  // after the header (and the 16-byte id of a uuid box)
    std::size_t end = 0;
};

constexpr std::uint32_t fourcc(const char (&s)[5]) {
    // Going through uint8_t stops a negative char from spreading sign bits over the other letters.
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint32_t(std::uint8_t(s[3]));
}

// The boxes in [begin, end) of `file`; stops, marking `damaged`, at one whose
// size does not fit.
class Boxes {
  public:
    // Needs begin <= end <= file.size(), since next() reads through the raw pointer and checks
    // only against `end`.
    Boxes(Bytes file, std::size_t begin, std::size_t end) : f_(file), at_(begin), end_(end) {}
    std::optional<Box> next() {
        if (at_ >= end_ || damaged_) return std::nullopt;
        if (end_ - at_ < 8) return broken();
        const std::uint8_t* p = f_.data() + at_;
        std::uint64_t size = be32(p);
        std::size_t header = 8;
        // A size of 1 means the real size follows as 64 bits; a size of 0 means the box runs to
        // the end of the range.
        if (size == 1) {
            if (end_ - at_ < 16) return broken();
            size = std::uint64_t{be32(p + 8)} << 32 | be32(p + 12);
            header = 16;
        } else if (size == 0) {
            size = end_ - at_;
        }
        // The size counts its own header, so 8 is an empty box and 4 is damage. The comparison is
        // made in 64 bits, before the cast, and each accepted box advances by at least 8 bytes.
        if (size < header || size > end_ - at_) return broken();
        Box box{be32(p + 4), at_ + header, at_ + static_cast<std::size_t>(size)};
        at_ = box.end;
        return box;
    }
    // The first box of `type`, or none.
    std::optional<Box> find(std::uint32_t type) {
        // Boxes passed over on the way are consumed, so a second find() sees only what follows the
        // first match. On none, damaged() tells a broken list from a finished one.
        while (auto box = next())
            if (box->type == type) return box;
        return std::nullopt;
    }
    bool damaged() const { return damaged_; }

  private:
    std::optional<Box> broken() {
        damaged_ = true;
        return std::nullopt;
    }
    Bytes f_;
    std::size_t at_, end_;
    bool damaged_ = false;
};

// Canon's box under moov that holds the CMT1..CMT4 TIFF structures.
constexpr std::uint8_t kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                         0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

FoundExif from_cr3(Bytes file) {
    Boxes top(file, 0, file.size());
    const auto moov = top.find(fourcc("moov"));
    if (!moov) return top.damaged() ? failed("ISO media boxes are damaged") : FoundExif{};
    Boxes in_moov(file, moov->body, moov->end);
    std::optional<Box> canon;
    while (auto box = in_moov.next()) {
        if (box->type == fourcc("uuid") && box->end - box->body >= 16 &&
            std::memcmp(file.data() + box->body, kCanonUuid, 16) == 0) {
            // Skips the 16-byte id, so that the walk below starts at the first child box.
            canon = Box{box->type, box->body + 16, box->end};
            break;
        }
    }
    if (!canon) return in_moov.damaged() ? failed("ISO media boxes are damaged") : FoundExif{};
    FoundExif found;
    Boxes in_canon(file, canon->body, canon->end);
    // Runs to the end without stopping at a match, since the two structures may come in either
    // order; the first non-empty one of each type wins.
    while (auto box = in_canon.next()) {
        const Bytes body = file.subspan(box->body, box->end - box->body);
        if (box->type == fourcc("CMT1") && found.primary.empty()) found.primary = body;
        if (box->type == fourcc("CMT2") && found.exif_fields.empty()) found.exif_fields = body;
    }
    // Damage after either structure was found does not discard it.
    if (in_canon.damaged() && found.primary.empty() && found.exif_fields.empty())
        return failed("ISO media boxes are damaged");
    return found;
}

// A reader over a box body that refuses to run past it.
class Fields {
  public:
    Fields(Bytes file, std::size_t at, std::size_t end) : f_(file), at_(at), end_(end) {}
    // A big-endian number of `width` bytes (0, 1, 2, 4 or 8).
    std::optional<std::uint64_t> number(std::size_t width) {
        // at_ never passes end_, so the subtraction cannot wrap. A width of 0 yields 0 without
        // moving, which is how fields absent from an iloc box read.
        if (end_ - at_ < width) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v = v << 8 | f_[at_ + i];
        at_ += width;
        return v;
    }
    std::size_t at() const { return at_; }

  private:
    Bytes f_;
    std::size_t at_, end_;
};

// The id of the first item of type "Exif" in an iinf box.
std::optional<std::uint64_t> exif_item_id(Bytes file, const Box& iinf) {
    Fields f(file, iinf.body, iinf.end);
    const auto version = f.number(1);
    // Steps over version, flags and entry count. The count itself goes unused: the boxes up to
    // iinf.end bound the walk.
    if (!version || !f.number(3) || !f.number(*version == 0 ? 2 : 4)) return std::nullopt;
    Boxes entries(file, f.at(), iinf.end);
    while (auto infe = entries.next()) {
        if (infe->type != fourcc("infe")) continue;
        Fields e(file, infe->body, infe->end);
        const auto infe_version = e.number(1);
        // Entries below version 2 have no four-character item type in this place, so they are
        // skipped.
        if (!infe_version || *infe_version < 2 || !e.number(3)) continue;
        const auto id = e.number(*infe_version == 2 ? 2 : 4);
        // Read only to move past it to the type.
        const auto protection = e.number(2);
        const auto type = e.number(4);
        if (id && protection && type && *type == fourcc("Exif")) return id;
    }
    return std::nullopt;
}

// The one extent (stored in the file itself) of item `id` in an iloc box.
std::optional<Bytes> item_data(Bytes file, const Box& iloc, std::uint64_t id) {
    Fields f(file, iloc.body, iloc.end);
    const auto version = f.number(1);
    if (!version || *version > 2 || !f.number(3)) return std::nullopt;
    const auto sizes = f.number(2);
    if (!sizes) return std::nullopt;
    // Four nibbles give the field widths: 0x4400 means 4-byte offsets and lengths with no base or
    // index. Version 0 has no index size, so its low nibble is ignored.
    const std::size_t offset_size = *sizes >> 12 & 0xF, length_size = *sizes >> 8 & 0xF;
    const std::size_t base_size = *sizes >> 4 & 0xF, index_size = *version == 0 ? 0 : *sizes & 0xF;
    for (std::size_t width : {offset_size, length_size, base_size, index_size})
        if (width != 0 && width != 4 && width != 8) return std::nullopt;
    const auto items = f.number(*version < 2 ? 2 : 4);
    if (!items) return std::nullopt;
    for (std::uint64_t i = 0; i < *items; ++i) {
        const auto item = f.number(*version < 2 ? 2 : 4);
        // Version 0 has no such field; 0 stands for data held in the file itself.
        const auto method = *version == 0 ? std::optional<std::uint64_t>(0) : f.number(2);
        const auto reference = f.number(2);
        const auto base = f.number(base_size);
        const auto extents = f.number(2);
        if (!item || !method || !reference || !base || !extents) return std::nullopt;
        std::optional<std::uint64_t> first_offset, first_length;
        // Extents of no bytes at all would let a count walk without reading.
        const bool empty_extents = index_size + offset_size + length_size == 0;
        // One round is kept so that first_offset and first_length are still set, both to 0.
        const std::uint64_t walked = empty_extents ? std::min<std::uint64_t>(*extents, 1) : *extents;
        // The extents of other items must be read too, because records vary in length and the next
        // one starts where these end.
        for (std::uint64_t k = 0; k < walked; ++k) {
            if (!f.number(index_size)) return std::nullopt;
            const auto offset = f.number(offset_size);
            const auto length = f.number(length_size);
            if (!offset || !length) return std::nullopt;
            if (k == 0) first_offset = offset, first_length = length;
        }
        if (*item != id) continue;
        // Only data in the file itself, in one piece.
        if ((*method & 0xF) != 0 || *reference != 0 || *extents != 1) return std::nullopt;
        // Checked before the addition below, so a 64-bit base and offset cannot wrap. Exactly one
        // extent was required above, so first_offset is set here.
        if (*base > file.size() || *first_offset > file.size() - *base) return std::nullopt;
        const std::uint64_t start = *base + *first_offset;
        if (!holds(file, start, *first_length)) return std::nullopt;
        return file.subspan(start, *first_length);
    }
    return std::nullopt;
}

// A HEIF's Exif item starts with the offset of the TIFF header from the end of
// that field (usually 6, for the "Exif\0\0" an APP1 has).
FoundExif from_heif(Bytes file) {
    Boxes top(file, 0, file.size());
    const auto meta = top.find(fourcc("meta"));
    if (!meta) return top.damaged() ? failed("ISO media boxes are damaged") : FoundExif{};
    if (meta->end - meta->body < 4) return failed("ISO media boxes are damaged");
    std::optional<Box> iinf, iloc;
    // meta carries 4 bytes of version and flags ahead of its child boxes.
    Boxes in_meta(file, meta->body + 4, meta->end);
    while (auto box = in_meta.next()) {
        // Both boxes are collected before use because the item id from iinf is needed to search
        // iloc, whichever comes first.
        if (box->type == fourcc("iinf") && !iinf) iinf = box;
        if (box->type == fourcc("iloc") && !iloc) iloc = box;
    }
    if (in_meta.damaged()) return failed("ISO media boxes are damaged");
    const auto id = iinf ? exif_item_id(file, *iinf) : std::nullopt;
    // No Exif item is an ordinary result, while one that is listed but cannot be located is a
    // failure.
    if (!id) return {};
    const auto data = iloc ? item_data(file, *iloc, *id) : std::nullopt;
    if (!data || data->size() < 4) return failed("the Exif item lies outside the file");
    const std::uint32_t offset = be32(data->data());
    // The offset counts from after its own 4 bytes: with 6, the TIFF structure starts at byte 10
    // of the item.
    if (offset > data->size() - 4) return failed("the Exif item's TIFF header lies outside it");
    return primary(data->subspan(4 + offset));
}

}  // namespace

FoundExif find_exif(Bytes file) {
    for (std::string_view magic : {"II", "MM"})
        if (starts(file, 0, magic) && file.size() >= 4) {
            // Either order of 42 passes here whatever the byte-order mark;
            // ShootingExifReader::read compares it in the file's own order. An unlisted magic
            // falls through to the checks below.
            const bool looks_tiff = starts(file, 2, std::string_view("\x2A\x00", 2)) ||
                                    starts(file, 2, std::string_view("\x00\x2A", 2)) ||
                                    starts(file, 2, std::string_view("U\0", 2)) || starts(file, 2, "RO") ||
                                    starts(file, 2, "RS") || starts(file, 2, "OR");
            if (looks_tiff) return primary(file);
        }
    if (starts(file, 0, "\xFF\xD8")) return from_jpeg(file);
    if (starts(file, 0, "FUJIFILMCCD-RAW ")) return from_raf(file);
    if (starts(file, 0, "\x89PNG\r\n\x1A\n")) return from_png(file);
    if (starts(file, 0, "RIFF") && starts(file, 8, "WEBP")) return from_webp(file);
    // The first 4 bytes are the box size, so the type sits at 4 and the major brand at 8. Brands
    // other than "crx " take the HEIF path.
    if (starts(file, 4, "ftyp")) return starts(file, 8, "crx ") ? from_cr3(file) : from_heif(file);
    return failed("unknown image format");
}

}  // namespace norvelle::jpeg_extractor::metadata::detail
