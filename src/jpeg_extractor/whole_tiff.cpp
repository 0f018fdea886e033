// The wholeness of a TIFF structure (the TIFF-based RAW formats): the chain
// of IFDs from IFD0, the SubIFDs and Exif IFD each of them names, every value
// stored outside its entry, and the strips, tiles and JPEG streams they point
// to. Offsets are 32-bit, so an extent reaching past 4 GiB is damage, not a
// cut, and does not count; maker notes are not entered.
#include <array>
#include <set>
#include <vector>

#include "jpeg_extractor/whole_probe.hpp"

namespace norvelle::jpeg_extractor::detail {

namespace {

constexpr std::uint16_t kStripOffsets = 0x0111;
constexpr std::uint16_t kStripByteCounts = 0x0117;
constexpr std::uint16_t kTileOffsets = 0x0144;
constexpr std::uint16_t kTileByteCounts = 0x0145;
constexpr std::uint16_t kSubIfds = 0x014A;
constexpr std::uint16_t kJpegOffset = 0x0201;
constexpr std::uint16_t kJpegLength = 0x0202;
constexpr std::uint16_t kExifIfd = 0x8769;

// More strips or tiles than this in one IFD are damage: not read.
constexpr std::uint32_t kMostArrayValues = 1u << 20;

// Bytes of one value of a TIFF type (13 is the IFD type of TIFF-EP); 0 for
// a number that is none.
std::uint64_t type_size(std::uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    const std::uint8_t* value;  // the entry's four value bytes
};

enum class IfdKind { Chain, Sub, Exif };

struct PendingIfd {
    std::uint32_t offset;
    IfdKind kind;
    std::size_t number;  // within the chain, for the message
};

class TiffWalk {
  public:
    TiffWalk(Probe& probe, bool big) : probe_(probe), big_(big), n_(probe.size()) {}

    Cut run(std::uint32_t ifd0) {
        pending_.push_back({ifd0, IfdKind::Chain, 0});
        std::set<std::uint32_t> seen;
        std::size_t walked = 0;
        while (!pending_.empty() && walked < kWholeCheckMaxIfds) {
            const PendingIfd ifd = pending_.front();
            pending_.erase(pending_.begin());
            if (ifd.offset == 0 || !seen.insert(ifd.offset).second) continue;
            ++walked;
            if (auto cut = walk(ifd)) return cut;
            if (stopped_) return std::nullopt;
        }
        return std::nullopt;
    }

  private:
    std::string name(const PendingIfd& ifd) const {
        switch (ifd.kind) {
            case IfdKind::Chain:
                return fmt::format("IFD{}", ifd.number);
            case IfdKind::Sub:
                return fmt::format("the SubIFD at {}", ifd.offset);
            case IfdKind::Exif:
                break;
        }
        return fmt::format("the Exif IFD at {}", ifd.offset);
    }

    Cut walk(const PendingIfd& ifd) {
        if (past_end(ifd.offset, 2, n_, k32BitLimit)) return ends_past(name(ifd), ifd.offset + 2ull, n_);
        std::array<std::uint8_t, 2> count_bytes{};
        if (!probe_.read(ifd.offset, count_bytes)) return stop();
        const std::uint64_t count = get16(count_bytes.data(), big_);
        // The chain's IFDs end with the offset of the next one.
        const std::uint64_t length = 12 * count + (ifd.kind == IfdKind::Chain ? 4 : 0);
        const std::uint64_t start = ifd.offset + 2ull;
        if (past_end(start, length, n_, k32BitLimit)) return ends_past(name(ifd), start + length, n_);
        auto bytes = probe_.read_vector(start, length);
        if (!bytes) return stop();

        std::vector<Entry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* e = bytes->data() + 12 * i;
            entries.push_back({get16(e, big_), get16(e + 2, big_), get32(e + 4, big_), e + 8});
        }
        for (const auto& e : entries)
            if (auto cut = check_value(ifd, e)) return cut;
        if (auto cut = check_pairs(ifd, entries, kStripOffsets, kStripByteCounts, "strip")) return cut;
        if (auto cut = check_pairs(ifd, entries, kTileOffsets, kTileByteCounts, "tile")) return cut;
        if (auto cut = check_pairs(ifd, entries, kJpegOffset, kJpegLength, "JPEG stream")) return cut;
        if (stopped_) return std::nullopt;

        for (const auto& e : entries) {
            if (e.tag != kSubIfds && e.tag != kExifIfd) continue;
            const IfdKind kind = e.tag == kSubIfds ? IfdKind::Sub : IfdKind::Exif;
            for (std::uint64_t offset : values(e)) queue({static_cast<std::uint32_t>(offset), kind, 0});
        }
        if (ifd.kind == IfdKind::Chain)
            queue({get32(bytes->data() + 12 * count, big_), IfdKind::Chain, ifd.number + 1});
        return std::nullopt;
    }

    void queue(PendingIfd ifd) {
        if (pending_.size() < kWholeCheckMaxIfds) pending_.push_back(ifd);
    }

    // A value too large for its entry lies where the entry's offset says.
    Cut check_value(const PendingIfd& ifd, const Entry& e) const {
        const std::uint64_t bytes = type_size(e.type) * e.count;
        if (bytes <= 4) return std::nullopt;
        const std::uint32_t offset = get32(e.value, big_);
        if (!past_end(offset, bytes, n_, k32BitLimit)) return std::nullopt;
        return ends_past(fmt::format("the value of tag 0x{:04X} in {}", e.tag, name(ifd)), offset + bytes,
                         n_);
    }

    // The integer values of an entry (BYTE, SHORT, LONG or IFD), read from
    // the entry or from where it points; none when they cannot be had.
    std::vector<std::uint64_t> values(const Entry& e) {
        const std::uint64_t unit = type_size(e.type);
        const bool integral = e.type == 1 || e.type == 3 || e.type == 4 || e.type == 13;
        if (!integral || e.count == 0 || e.count > kMostArrayValues) return {};
        const std::uint64_t bytes = unit * e.count;
        std::vector<std::uint8_t> stored;
        const std::uint8_t* p = e.value;
        if (bytes > 4) {
            // Past the end here is past 4 GiB too (a cut was told already): damage.
            const std::uint32_t at = get32(e.value, big_);
            if (at > n_ || bytes > n_ - at) return {};
            auto read = probe_.read_vector(at, bytes);
            if (!read) {
                stop();
                return {};
            }
            stored = std::move(*read);
            p = stored.data();
        }
        std::vector<std::uint64_t> out(e.count);
        for (std::size_t i = 0; i < e.count; ++i)
            out[i] = unit == 1 ? p[i] : unit == 2 ? get16(p + 2 * i, big_) : get32(p + 4 * i, big_);
        return out;
    }

    const Entry* find(const std::vector<Entry>& entries, std::uint16_t tag) const {
        for (const auto& e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }

    // Each offset with its length: the data must end inside the file. Without
    // lengths (some writers leave them out) there is nothing to hold them to.
    Cut check_pairs(const PendingIfd& ifd, const std::vector<Entry>& entries, std::uint16_t offset_tag,
                    std::uint16_t length_tag, std::string_view what) {
        const Entry* offsets = find(entries, offset_tag);
        const Entry* lengths = find(entries, length_tag);
        if (!offsets || !lengths) return std::nullopt;
        const auto starts = values(*offsets);
        const auto sizes = values(*lengths);
        for (std::size_t i = 0; i < starts.size() && i < sizes.size(); ++i) {
            if (sizes[i] != 0 && past_end(starts[i], sizes[i], n_, k32BitLimit))
                return ends_past(fmt::format("{} {} of {}", what, i, name(ifd)), starts[i] + sizes[i], n_);
        }
        return std::nullopt;
    }

    Cut stop() {
        stopped_ = true;
        return std::nullopt;
    }

    Probe& probe_;
    bool big_;
    std::uint64_t n_;
    std::vector<PendingIfd> pending_;
    bool stopped_ = false;
};

}  // namespace

Cut check_tiff(Probe& probe) {
    if (probe.size() < 8) return std::string("the TIFF header is cut off");
    std::array<std::uint8_t, 8> header{};
    if (!probe.read(0, header)) return std::nullopt;
    const bool big = header[0] == 'M';
    return TiffWalk(probe, big).run(get32(header.data() + 4, big));
}

}  // namespace norvelle::jpeg_extractor::detail
