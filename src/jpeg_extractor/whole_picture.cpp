// The wholeness check: the family by the first bytes, the JPEG and RAF
// checks; TIFF and ISO-BMFF have files of their own.
#include "jpeg_extractor/whole_picture.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "jpeg_extractor/whole_probe.hpp"

namespace norvelle::jpeg_extractor {

Result<std::size_t> SpanReader::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset >= bytes_.size()) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(into.size(), bytes_.size() - offset);
    std::memcpy(into.data(), bytes_.data() + offset, n);
    return n;
}

namespace detail {

namespace {

// ------------------------------------------------------------ JPEG

// The stream seen through a window that moves forward as the scan goes; the
// windows are not counted against the structure budget.
class Window {
  public:
    explicit Window(Probe& probe) : probe_(probe), buf_(kWindowSize) {}

    // The byte at pos (inside the file); -1 when it cannot be read.
    int at(std::uint64_t pos) {
        if (!load(pos)) return -1;
        return buf_[static_cast<std::size_t>(pos - start_)];
    }
    // The first 0xFF in [from, to), or `to` for none (or a failed read).
    std::uint64_t find_ff(std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            if (!load(from)) return to;
            const auto off = static_cast<std::size_t>(from - start_);
            const auto avail = static_cast<std::size_t>(std::min<std::uint64_t>(len_ - off, to - from));
            if (const void* hit = std::memchr(buf_.data() + off, 0xFF, avail))
                return start_ + static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buf_.data());
            from += avail;
        }
        return to;
    }

  private:
    static constexpr std::size_t kWindowSize = std::size_t{256} << 10;

    bool load(std::uint64_t pos) {
        if (pos >= start_ && pos - start_ < len_) return true;
        if (pos >= probe_.size()) return false;
        start_ = pos;
        len_ = static_cast<std::size_t>(std::min<std::uint64_t>(kWindowSize, probe_.size() - pos));
        if (probe_.read_free(start_, std::span(buf_.data(), len_))) return true;
        len_ = 0;
        return false;
    }

    Probe& probe_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t start_ = 0;
    std::size_t len_ = 0;
};

struct MpfImage {
    std::size_t number;  // 1 for the primary image
    std::uint64_t start;
    std::uint64_t size;
    std::uint64_t limit;  // where its 32-bit offset and size cannot reach beyond
};

// The images an APP2 "MPF" segment's index names (payload: the segment's
// bytes after its length). Nothing for a segment that is no MPF index or
// whose index is damaged: the segment itself lies inside the file.
std::vector<MpfImage> read_mpf(Probe& probe, std::uint64_t payload, std::uint64_t length) {
    std::vector<MpfImage> images;
    std::array<std::uint8_t, 4> tag{};
    if (length < 4 + 8 || !probe.read(payload, tag) || std::memcmp(tag.data(), "MPF\0", 4) != 0)
        return images;
    const std::uint64_t base = payload + 4;  // MPF offsets count from its TIFF header
    const auto tiff = probe.read_vector(base, length - 4);
    if (!tiff) return images;
    const std::uint8_t* t = tiff->data();
    const std::size_t n = tiff->size();
    const bool big = t[0] == 'M' && t[1] == 'M';
    if (!big && !(t[0] == 'I' && t[1] == 'I')) return images;
    const std::uint32_t ifd = get32(t + 4, big);
    if (ifd > n - 2) return images;
    const std::uint16_t count = get16(t + ifd, big);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t e = ifd + 2 + 12 * i;
        if (e > n || n - e < 12) break;
        if (get16(t + e, big) != 0xB002) continue;  // MP Entry: 16 bytes per image
        const std::uint32_t bytes = get32(t + e + 4, big);
        const std::uint32_t at = get32(t + e + 8, big);
        if (bytes < 16 || at > n || bytes > n - at) return images;
        const std::size_t entries = std::min<std::size_t>(bytes / 16, kWholeCheckMaxMpfImages);
        for (std::size_t k = 0; k < entries; ++k) {
            const std::uint8_t* entry = t + at + 16 * k;
            const std::uint32_t size = get32(entry + 4, big);
            const std::uint32_t offset = get32(entry + 8, big);
            // The first image is the primary one, from the file's start; an
            // offset of 0 for another says it is not in this file.
            if (k == 0)
                images.push_back({1, 0, size, k32BitLimit});
            else if (offset != 0)
                images.push_back({k + 1, base + offset, size, base + k32BitLimit});
        }
        break;
    }
    return images;
}

// Whether the MPF index vouches for the primary image's end: its size lands
// on an end marker inside the file. That spares the scan of its image data.
bool primary_ends_as_indexed(Probe& probe, const std::vector<MpfImage>& images) {
    if (images.empty() || images[0].number != 1) return false;
    const std::uint64_t end = images[0].size;
    std::array<std::uint8_t, 2> marker{};
    return end >= 4 && end <= probe.size() && probe.read(end - 2, marker) && marker[0] == 0xFF &&
           marker[1] == 0xD9;
}

}  // namespace

// The end search of find_jpeg_end from the SOI at 0, over the window:
// segments with a length are stepped over whole (an EOI inside an EXIF
// thumbnail is not the end), entropy-coded data byte by byte.
Cut check_jpeg(Probe& probe) {
    const std::uint64_t n = probe.size();
    Window w(probe);
    std::vector<MpfImage> mpf;
    bool mpf_read = false;
    bool in_header = true;
    bool found = false;
    std::uint64_t p = 2;
    while (p + 1 < n) {
        const int b = w.at(p);
        if (b < 0) return std::nullopt;  // a failed read: the check's error says so
        if (b != 0xFF) {
            p = w.find_ff(p, n - 1);
            if (p >= n - 1) break;
        }
        const int m = w.at(p + 1);
        if (m < 0) return std::nullopt;
        if (m == 0x00 || m == 0xFF) {
            p += 1;
        } else if (m == 0xD9) {
            found = true;
            break;
        } else if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
            p += 2;
        } else if (p + 3 < n) {
            const int hi = w.at(p + 2), lo = w.at(p + 3);
            if (hi < 0 || lo < 0) return std::nullopt;
            const std::uint64_t length = static_cast<std::uint64_t>(hi << 8 | lo);
            if (length < 2) {
                p += 2;
                continue;
            }
            if (in_header && m == 0xE2 && !mpf_read && p + 2 + length <= n) {
                mpf = read_mpf(probe, p + 4, length - 2);
                mpf_read = !mpf.empty();
                if (primary_ends_as_indexed(probe, mpf)) {
                    found = true;
                    break;
                }
            }
            if (m == 0xDA) in_header = false;
            p += length + 2;
        } else {
            p += 2;
        }
    }
    if (probe.error()) return std::nullopt;
    if (!found) return std::string("the primary image has no end marker inside the file");
    for (const auto& image : mpf) {
        if (image.size != 0 && past_end(image.start, image.size, n, image.limit))
            return ends_past(fmt::format("image {} of the MPF index", image.number), image.start + image.size,
                             n);
    }
    return std::nullopt;
}

// ------------------------------------------------------------ RAF

// The header (big-endian) names its JPEG, its CFA header and its CFA by
// offset and length from 0x54 on.
Cut check_raf(Probe& probe) {
    constexpr std::uint64_t kDirectory = 0x54;
    constexpr std::uint64_t kHeaderEnd = kDirectory + 24;
    if (probe.size() < kHeaderEnd) return std::string("the RAF header is cut off");
    std::array<std::uint8_t, 24> dir{};
    if (!probe.read(kDirectory, dir)) return std::nullopt;
    static constexpr const char* kParts[] = {"the embedded JPEG", "the CFA header", "the CFA"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::uint32_t offset = get32(dir.data() + 8 * i, true);
        const std::uint32_t length = get32(dir.data() + 8 * i + 4, true);
        if (length != 0 && past_end(offset, length, probe.size(), k32BitLimit))
            return ends_past(kParts[i], std::uint64_t{offset} + length, probe.size());
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

enum class Family { Jpeg, Tiff, IsoBmff, Raf, Unknown };

constexpr std::string_view kRafMagic = "FUJIFILMCCD-RAW ";

bool is_tiff_magic(const std::uint8_t* h) {
    const bool big = h[0] == 'M' && h[1] == 'M';
    if (!big && !(h[0] == 'I' && h[1] == 'I')) return false;
    // 42, and the variants of Olympus ("RO", "RS") and Panasonic (0x55).
    const std::uint16_t magic = detail::get16(h + 2, big);
    return magic == 42 || magic == 0x4F52 || magic == 0x5352 || magic == 0x0055;
}

Family by_content(std::span<const std::uint8_t> h) {
    if (h.size() >= 2 && h[0] == 0xFF && h[1] == 0xD8) return Family::Jpeg;
    if (h.size() >= 4 && is_tiff_magic(h.data())) return Family::Tiff;
    if (h.size() >= 8 && std::memcmp(h.data() + 4, "ftyp", 4) == 0) return Family::IsoBmff;
    if (h.size() >= kRafMagic.size() && std::memcmp(h.data(), kRafMagic.data(), kRafMagic.size()) == 0)
        return Family::Raf;
    return Family::Unknown;
}

Family by_extension(std::string_view ext) {
    static constexpr std::string_view kTiff[] = {"arw", "cr2", "nef", "nrw", "dng",
                                                 "orf", "rw2", "rwl", "pef"};
    static constexpr std::string_view kIsoBmff[] = {"cr3", "heif", "heic", "hif", "avif"};
    if (ext == "jpg" || ext == "jpeg") return Family::Jpeg;
    if (ext == "raf") return Family::Raf;
    if (std::find(std::begin(kTiff), std::end(kTiff), ext) != std::end(kTiff)) return Family::Tiff;
    if (std::find(std::begin(kIsoBmff), std::end(kIsoBmff), ext) != std::end(kIsoBmff))
        return Family::IsoBmff;
    return Family::Unknown;
}

// A file too short to show its family's first bytes, whose bytes begin them:
// the transfer ended inside the header.
bool ends_inside_magic(Family family, std::span<const std::uint8_t> h) {
    auto begins = [&](std::string_view magic, std::size_t from = 0) {
        if (h.size() >= magic.size() + from) return false;
        for (std::size_t i = from; i < h.size(); ++i)
            if (h[i] != static_cast<std::uint8_t>(magic[i - from])) return false;
        return true;
    };
    using namespace std::string_view_literals;
    switch (family) {
        case Family::Jpeg:
            return begins("\xFF\xD8"sv);
        case Family::Tiff:
            return begins("II*\0"sv) || begins("MM\0*"sv) || begins("IIRO"sv) || begins("IIRS"sv) ||
                   begins("MMOR"sv) || begins("IIU\0"sv);
        case Family::IsoBmff:
            // The first four bytes are a size; any of them begins a box.
            return h.size() < 8 && (h.size() <= 4 || begins("ftyp"sv, 4));
        case Family::Raf:
            return begins(kRafMagic);
        case Family::Unknown:
            break;
    }
    return false;
}

}  // namespace

Result<Wholeness> check_whole(RandomReader& file, std::string_view extension) {
    detail::Probe probe(file);
    std::array<std::uint8_t, 16> head{};
    const auto shown = static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), probe.size()));
    const std::span<const std::uint8_t> first(head.data(), shown);
    if (shown > 0 && !probe.read(0, std::span(head.data(), shown))) return *probe.error();
    detail::Cut cut;
    switch (by_content(first)) {
        case Family::Jpeg:
            cut = detail::check_jpeg(probe);
            break;
        case Family::Tiff:
            cut = detail::check_tiff(probe);
            break;
        case Family::IsoBmff:
            cut = detail::check_isobmff(probe);
            break;
        case Family::Raf:
            cut = detail::check_raf(probe);
            break;
        case Family::Unknown:
            if (shown > 0 && ends_inside_magic(by_extension(extension), first))
                cut = fmt::format("the file ends inside its header ({} bytes)", shown);
            break;
    }
    if (probe.error()) return *probe.error();
    return Wholeness{std::move(cut)};
}

}  // namespace norvelle::jpeg_extractor
