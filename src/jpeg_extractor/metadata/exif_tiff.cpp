// The TIFF walker: every offset and count is checked against the structure
// before it is used, with arithmetic that cannot wrap, and only the values
// worth keeping are copied.
#include "jpeg_extractor/metadata/exif_tiff.hpp"

#include <algorithm>
#include <array>

namespace norvelle::jpeg_extractor::metadata::detail {

namespace {

constexpr std::size_t kMaxChainedIfds = 8;
// Real IFDs hold a few hundred entries at most; more is a damaged count.
constexpr std::size_t kMaxEntriesPerIfd = 1000;
constexpr std::uint64_t kMaxValueBytes = 64 * 1024;
constexpr std::size_t kEntryBytes = 12;

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kExifIfdTag = 0x8769;
constexpr std::uint16_t kTypeIfd = 13;

// The magic numbers after the byte-order mark: TIFF's 42, Panasonic's RW2 and
// RWL (0x55), Olympus' ORF ("RO" and "RS" read in the file's order).
constexpr std::array<std::uint16_t, 4> kMagics = {42, 0x55, 0x4F52, 0x5352};

class Tiff {
  public:
    Tiff(std::span<const std::uint8_t> bytes, bool big_endian) : d_(bytes), big_(big_endian) {}
    std::size_t size() const { return d_.size(); }
    bool big_endian() const { return big_; }
    const std::uint8_t* at(std::size_t offset) const { return d_.data() + offset; }
    // Callers check that [offset, offset + 2) or [offset, offset + 4) lies inside.
    std::uint16_t u16(std::size_t offset) const {
        const std::uint8_t* p = at(offset);
        return big_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                    : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
    std::uint32_t u32(std::size_t offset) const {
        const std::uint8_t* p = at(offset);
        return big_
                   ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                   : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 |
                      p[0]);
    }
    // Whether [offset, offset + length) lies inside, without wrapping.
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= d_.size() && length <= d_.size() - offset;
    }

  private:
    std::span<const std::uint8_t> d_;
    bool big_;
};

// The number of entries of the IFD at `offset` when the whole IFD (count,
// entries, next pointer) lies inside and the count is sane; none otherwise.
std::optional<std::size_t> whole_ifd(const Tiff& t, std::uint32_t offset) {
    if (!t.holds(offset, 2)) return std::nullopt;
    const std::size_t count = t.u16(offset);
    if (count > kMaxEntriesPerIfd) return std::nullopt;
    if (!t.holds(std::uint64_t{offset} + 2, count * kEntryBytes + 4)) return std::nullopt;
    return count;
}

// The size of the parts that swap as one: a rational is two LONGs.
std::size_t swap_unit(ExifType type) {
    if (type == ExifType::Rational || type == ExifType::SRational) return 4;
    return element_size(type);
}

// The value of the entry at `entry`, in big-endian order; none for an unknown
// type, a value above kMaxValueBytes or one that lies outside.
std::optional<ExifValue> entry_value(const Tiff& t, std::size_t entry) {
    const std::uint16_t type_number = t.u16(entry + 2);
    if (type_number < 1 || type_number > 12) return std::nullopt;
    const auto type = static_cast<ExifType>(type_number);
    const std::uint64_t size = std::uint64_t{t.u32(entry + 4)} * element_size(type);
    if (size > kMaxValueBytes) return std::nullopt;
    std::uint64_t offset = entry + 8;
    if (size > 4) offset = t.u32(entry + 8);
    if (!t.holds(offset, size)) return std::nullopt;
    ExifValue value{type, std::vector<std::uint8_t>(t.at(offset), t.at(offset) + size)};
    const std::size_t unit = swap_unit(type);
    if (!t.big_endian() && unit > 1)
        for (std::size_t i = 0; i + unit <= value.bytes.size(); i += unit)
            std::reverse(value.bytes.begin() + static_cast<std::ptrdiff_t>(i),
                         value.bytes.begin() + static_cast<std::ptrdiff_t>(i + unit));
    return value;
}

bool is_integer_type(ExifType type) {
    switch (type) {
        case ExifType::Byte:
        case ExifType::Short:
        case ExifType::Long:
        case ExifType::SByte:
        case ExifType::SShort:
        case ExifType::SLong:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<ReadFailure> ShootingExifReader::read(std::span<const std::uint8_t> bytes, TiffRole role) {
    if (bytes.size() < 8) return ReadFailure{"TIFF header cut off"};
    const bool ii = bytes[0] == 'I' && bytes[1] == 'I';
    const bool mm = bytes[0] == 'M' && bytes[1] == 'M';
    if (!ii && !mm) return ReadFailure{"not a TIFF structure"};
    const Tiff t(bytes, mm);
    if (std::find(kMagics.begin(), kMagics.end(), t.u16(2)) == kMagics.end())
        return ReadFailure{"not a TIFF structure"};

    // The chain first: a structure refused as a whole gives nothing.
    std::array<std::uint32_t, kMaxChainedIfds> chain{};
    std::size_t chained = 0;
    std::size_t ifd0_entries = 0;
    for (std::uint32_t offset = t.u32(4); offset != 0;) {
        if (chained == kMaxChainedIfds) return ReadFailure{"more than 8 IFDs chained"};
        if (std::find(chain.begin(), chain.begin() + chained, offset) != chain.begin() + chained)
            return ReadFailure{"the IFD chain loops"};
        const auto count = whole_ifd(t, offset);
        if (!count) {
            if (chained == 0) return ReadFailure{"IFD0 lies outside the data"};
            break;  // a broken link further on only ends the chain
        }
        if (chained == 0) ifd0_entries = *count;
        chain[chained++] = offset;
        offset = t.u32(std::size_t{offset} + 2 + *count * kEntryBytes);
    }
    if (chained == 0) return ReadFailure{"the structure has no IFD0"};

    const ExifContext ifd0_context = role == TiffRole::PrimaryImage ? ExifContext::Tiff : ExifContext::Exif;
    std::optional<std::uint32_t> exif_ifd;
    auto take_entries = [&](std::uint32_t ifd, std::size_t count, ExifContext context) {
        for (std::size_t i = 0; i < count; ++i) {
            const std::size_t entry = std::size_t{ifd} + 2 + i * kEntryBytes;
            const std::uint16_t tag = t.u16(entry);
            if (context == ExifContext::Tiff && tag == kExifIfdTag) {
                const std::uint16_t type = t.u16(entry + 2);
                if (!exif_ifd && (type == 4 || type == kTypeIfd) && t.u32(entry + 4) == 1)
                    exif_ifd = t.u32(entry + 8);
                continue;
            }
            const bool orientation =
                context == ExifContext::Tiff && tag == kOrientationTag && !orientation_seen_;
            const bool kept =
                is_kept_tag(context, tag) &&
                std::none_of(result_.fields.begin(), result_.fields.end(),
                             [&](const ExifField& f) { return f.tag == tag && f.context == context; });
            if (!orientation && !kept) continue;
            auto value = entry_value(t, entry);
            if (!value) continue;
            if (orientation) {
                orientation_seen_ = true;
                const auto first = is_integer_type(value->type) ? value->integer(0) : std::nullopt;
                if (first && *first >= 1 && *first <= 8)
                    result_.orientation = static_cast<std::uint32_t>(*first);
            }
            if (kept) result_.fields.push_back(ExifField{tag, context, 0, std::move(*value)});
        }
    };
    take_entries(chain[0], ifd0_entries, ifd0_context);
    // The Exif IFD of IFD0 only; one that is missing, damaged or one of the
    // chain's IFDs is passed over.
    if (exif_ifd && std::find(chain.begin(), chain.begin() + chained, *exif_ifd) == chain.begin() + chained)
        if (const auto count = whole_ifd(t, *exif_ifd)) take_entries(*exif_ifd, *count, ExifContext::Exif);
    return std::nullopt;
}

}  // namespace norvelle::jpeg_extractor::metadata::detail
