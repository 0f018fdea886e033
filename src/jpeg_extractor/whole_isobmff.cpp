// The wholeness of an ISO base media file (CR3, HEIF and their kin): every
// top-level box ends inside the file, and every extent that the meta box's
// item locations (iloc) place in this file does too. Only those two: the
// sample tables of a CR3's tracks add nothing a top-level box does not say
// already (a cut lands inside a box, and only exactly on a box's end would
// they tell more), and editors that prune a file's data leave them pointing
// to where it was.
#include <array>
#include <cstring>

#include "jpeg_extractor/whole_probe.hpp"

namespace norvelle::jpeg_extractor::detail {

namespace {

// Sizes beyond this are damage, not a file any cut came from.
constexpr std::uint64_t kBoxLimit = std::uint64_t{1} << 62;
// An iloc larger than this is not read.
constexpr std::uint64_t kMostIlocBytes = std::uint64_t{4} << 20;

struct Box {
    std::uint64_t start;    // its first header byte
    std::uint64_t payload;  // the first byte after its header
    std::uint64_t end;
    std::array<char, 4> type;
    bool is(const char* name) const { return std::memcmp(type.data(), name, 4) == 0; }
};

std::string type_text(const Box& box) {
    std::string out;
    for (char c : box.type) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

// The boxes of [from, to) in turn. `on_box` sees each and says whether to go
// on; the answer is a cut, or none when the boxes run to `to` or the walk
// stopped (damage, or its limits).
template <class OnBox>
Cut walk_boxes(Probe& probe, std::uint64_t from, std::uint64_t to, OnBox&& on_box) {
    const std::uint64_t n = probe.size();
    std::uint64_t pos = from;
    for (std::size_t count = 0; pos < to && count < kWholeCheckMaxBoxes; ++count) {
        if (to - pos < 8) return fmt::format("the box header at {} is cut off ({} bytes)", pos, n);
        std::array<std::uint8_t, 16> h{};
        const std::size_t header_bytes = to - pos >= 16 ? 16 : 8;
        if (!probe.read(pos, std::span(h.data(), header_bytes))) return std::nullopt;
        Box box{pos, pos + 8, 0, {}};
        std::memcpy(box.type.data(), h.data() + 4, 4);
        std::uint64_t size = get32(h.data(), true);
        if (size == 1) {
            if (header_bytes < 16) return fmt::format("the box header at {} is cut off ({} bytes)", pos, n);
            size = get64(h.data() + 8);
            box.payload = pos + 16;
        } else if (size == 0) {
            size = to - pos;  // the last box, to the end
        }
        if (size < box.payload - pos) return std::nullopt;  // damage
        if (size > to - pos) {
            if (size >= kBoxLimit) return std::nullopt;
            return ends_past(fmt::format("the box '{}' at {}", type_text(box), pos), pos + size, n);
        }
        box.end = pos + size;
        if (!on_box(box)) return std::nullopt;
        pos = box.end;
    }
    return std::nullopt;
}

// Reads big-endian fields of 0, 4 or 8 bytes from a buffer, and says when
// it ran out.
class Fields {
  public:
    explicit Fields(const std::vector<std::uint8_t>& bytes) : b_(bytes) {}
    bool ok() const { return ok_; }
    std::uint64_t take(std::size_t size) {
        if (!ok_ || b_.size() - pos_ < size) {
            ok_ = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < size; ++i) v = v << 8 | b_[pos_ + i];
        pos_ += size;
        return v;
    }

  private:
    const std::vector<std::uint8_t>& b_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

bool valid_field_size(std::uint64_t size) {
    return size == 0 || size == 4 || size == 8;
}

// The iloc's extents stored in this file (construction method 0, data
// reference 0) must end inside it.
Cut check_iloc(Probe& probe, const Box& iloc) {
    if (iloc.end - iloc.payload > kMostIlocBytes) return std::nullopt;
    auto bytes = probe.read_vector(iloc.payload, iloc.end - iloc.payload);
    if (!bytes) return std::nullopt;
    Fields f(*bytes);
    const auto version = f.take(1);
    f.take(3);  // flags
    const auto sizes = f.take(1);
    const auto sizes2 = f.take(1);
    const std::uint64_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = sizes2 >> 4;
    const std::uint64_t index_size = version >= 1 ? (sizes2 & 15) : 0;
    if (!f.ok() || version > 2 || !valid_field_size(offset_size) || !valid_field_size(length_size) ||
        !valid_field_size(base_size) || !valid_field_size(index_size))
        return std::nullopt;
    const std::uint64_t items = f.take(version < 2 ? 2 : 4);
    std::size_t extents_seen = 0;
    for (std::uint64_t i = 0; i < items && f.ok(); ++i) {
        const std::uint64_t item = f.take(version < 2 ? 2 : 4);
        const std::uint64_t method = version >= 1 ? (f.take(2) & 15) : 0;
        const std::uint64_t data_reference = f.take(2);
        const std::uint64_t base = f.take(base_size);
        const std::uint64_t extents = f.take(2);
        for (std::uint64_t k = 0; k < extents && f.ok(); ++k) {
            if (++extents_seen > kWholeCheckMaxExtents) return std::nullopt;
            f.take(index_size);
            const std::uint64_t offset = f.take(offset_size);
            const std::uint64_t length = f.take(length_size);
            // A length of 0 is the rest of the file.
            if (!f.ok() || method != 0 || data_reference != 0 || length == 0) continue;
            if (base > kBoxLimit || offset > kBoxLimit - base) continue;
            if (past_end(base + offset, length, probe.size(), kBoxLimit))
                return ends_past(fmt::format("extent {} of item {}", k, item), base + offset + length,
                                 probe.size());
        }
    }
    return std::nullopt;
}

// The meta box's children: ISO's meta is a full box (version and flags
// first), QuickTime's is not (its first child, hdlr, starts at once).
Cut check_meta(Probe& probe, const Box& meta) {
    std::array<std::uint8_t, 8> first{};
    if (meta.end - meta.payload < 8 || !probe.read(meta.payload, first)) return std::nullopt;
    const std::uint64_t children =
        std::memcmp(first.data() + 4, "hdlr", 4) == 0 ? meta.payload : meta.payload + 4;
    Cut cut;
    auto inner = walk_boxes(probe, children, meta.end, [&](const Box& box) {
        if (!box.is("iloc")) return true;
        cut = check_iloc(probe, box);
        return false;
    });
    // A child past the meta box's end is damage (the box itself is inside the file).
    (void)inner;
    return cut;
}

}  // namespace

Cut check_isobmff(Probe& probe) {
    std::optional<Box> meta;
    auto cut = walk_boxes(probe, 0, probe.size(), [&](const Box& box) {
        if (!meta && box.is("meta")) meta = box;
        return true;
    });
    if (cut || !meta) return cut;
    return check_meta(probe, *meta);
}

}  // namespace norvelle::jpeg_extractor::detail
