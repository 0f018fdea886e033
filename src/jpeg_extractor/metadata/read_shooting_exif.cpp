// Reading the shooting EXIF. The container is told by its first bytes; TIFF
// structures (bare or inside a JPEG's Exif APP1) are handed to exiv2's TIFF
// decoder directly, the other containers go through exiv2's image classes.
#include <algorithm>
#include <cstring>
#include <exception>
#include <exiv2/exiv2.hpp>
#include <mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor::metadata {

namespace {

constexpr std::size_t kMaxChainedIfds = 8;
constexpr std::uint16_t kOrientationTag = 0x0112;

struct ReadFailure {
    std::string text;
};

enum class Container { Tiff, Jpeg, Png, Webp, IsoMedia, Unknown };

Container detect(std::span<const std::uint8_t> b) {
    auto starts = [&](std::size_t at, std::string_view magic) {
        return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts(0, std::string_view("II\x2A\x00", 4)) || starts(0, std::string_view("MM\x00\x2A", 4)))
        return Container::Tiff;
    if (starts(0, "\xFF\xD8")) return Container::Jpeg;
    if (starts(0, "\x89PNG\r\n\x1A\n")) return Container::Png;
    if (starts(0, "RIFF") && starts(8, "WEBP")) return Container::Webp;
    if (starts(4, "ftyp")) return Container::IsoMedia;
    return Container::Unknown;
}

void exiv2_message(int level, const char* text) {
    static const auto logger = log::get(log::kJpegMetadata);
    logger->debug("exiv2 ({}): {}", level, text == nullptr ? "" : text);
}

// exiv2 hands XMP packets found inside TIFF structures to the XMP toolkit,
// which is safe across threads only under a lock of the caller's.
std::mutex xmp_toolkit;

void lock_xmp_toolkit(void* mutex, bool lock) {
    if (lock)
        static_cast<std::mutex*>(mutex)->lock();
    else
        static_cast<std::mutex*>(mutex)->unlock();
}

void prepare_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setHandler(&exiv2_message);
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
        Exiv2::XmpParser::initialize(&lock_xmp_toolkit, &xmp_toolkit);
        Exiv2::enableBMFF(true);
    });
}

std::uint32_t read32(const std::uint8_t* p, bool big_endian) {
    return big_endian
               ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

std::uint16_t read16(const std::uint8_t* p, bool big_endian) {
    return big_endian ? static_cast<std::uint16_t>(p[0] << 8 | p[1])
                      : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

// Checks what exiv2 would otherwise tolerate: IFD0 must lie whole inside the
// data, and the chain of IFDs must not be longer than kMaxChainedIfds (a loop
// in the chain counts as too long).
std::optional<ReadFailure> check_tiff(std::span<const std::uint8_t> tiff) {
    const std::size_t n = tiff.size();
    const std::uint8_t* d = tiff.data();
    if (n < 8) return ReadFailure{"TIFF header cut off"};
    const bool big = d[0] == 'M';
    if (!((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M')) || read16(d + 2, big) != 42)
        return ReadFailure{"not a TIFF structure"};
    std::size_t offset = read32(d + 4, big);
    for (std::size_t index = 0; offset != 0; ++index) {
        if (index == kMaxChainedIfds) return ReadFailure{"more than 8 IFDs chained"};
        const bool whole =
            offset < n && n - offset >= 2 && n - offset - 2 >= std::size_t{read16(d + offset, big)} * 12 + 4;
        if (!whole) {
            if (index == 0) return ReadFailure{"IFD0 lies outside the data"};
            break;  // a broken link further on ends the chain; exiv2 ignores it as well
        }
        offset = read32(d + offset + 2 + std::size_t{read16(d + offset, big)} * 12, big);
    }
    return std::nullopt;
}

void decode_tiff(std::span<const std::uint8_t> tiff, Exiv2::ExifData& out) {
    const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(tiff.size(), UINT32_MAX));
    Exiv2::ExifParser::decode(out, tiff.data(), size);
}

// Locates the payload of the first Exif APP1 ahead of the image data.
// Returns an empty span when the header holds none.
std::span<const std::uint8_t> find_exif_app1(std::span<const std::uint8_t> jpeg,
                                             std::optional<ReadFailure>& failure) {
    std::span<const std::uint8_t> found;
    const auto walk = detail::walk_segments(jpeg, 2, SIZE_MAX, [&](const detail::Segment& s) {
        constexpr std::uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
        if (found.empty() && s.code == 0xE1 && s.end - s.payload >= 6 &&
            std::memcmp(jpeg.data() + s.payload, kExifHeader, 6) == 0) {
            found = jpeg.subspan(s.payload + 6, s.end - s.payload - 6);
        }
    });
    if (found.empty() && walk.status != detail::WalkStatus::Reached)
        failure = ReadFailure{"JPEG header segments are damaged before any Exif segment"};
    return found;
}

// Fills `out` from the buffer; returns a failure, or nothing when the data was
// read (possibly without any EXIF in it).
std::optional<ReadFailure> read_exif(std::span<const std::uint8_t> bytes, Exiv2::ExifData& out) {
    try {
        switch (detect(bytes)) {
            case Container::Tiff: {
                if (auto bad = check_tiff(bytes)) return bad;
                decode_tiff(bytes, out);
                return std::nullopt;
            }
            case Container::Jpeg: {
                std::optional<ReadFailure> failure;
                const auto tiff = find_exif_app1(bytes, failure);
                if (tiff.empty()) return failure;
                if (auto bad = check_tiff(tiff)) return bad;
                decode_tiff(tiff, out);
                return std::nullopt;
            }
            case Container::Png:
            case Container::Webp:
            case Container::IsoMedia: {
                if (bytes.size() > static_cast<std::size_t>(LONG_MAX)) return ReadFailure{"file too large"};
                auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
                if (image.get() == nullptr) return ReadFailure{"unknown image format"};
                image->readMetadata();
                out = image->exifData();
                return std::nullopt;
            }
            case Container::Unknown:
                return ReadFailure{"unknown image format"};
        }
    } catch (const std::exception& e) {
        return ReadFailure{e.what()};
    } catch (...) {
        return ReadFailure{"unknown exiv2 failure"};
    }
    return ReadFailure{"unknown image format"};
}

std::optional<ExifContext> primary_context(const std::string& group) {
    if (group == "Image") return ExifContext::Tiff;
    if (group == "Photo") return ExifContext::Exif;
    if (group == "GPSInfo") return ExifContext::Gps;
    if (group == "Iop") return ExifContext::Interop;
    return std::nullopt;  // thumbnail and further images, maker notes, sub-images
}

bool is_known_type(int type_id) {
    return type_id >= 1 && type_id <= 12;
}

ExifValue copy_value(const Exiv2::Exifdatum& datum) {
    ExifValue value;
    value.type = static_cast<ExifType>(datum.typeId());
    value.bytes.resize(datum.size());
    if (!value.bytes.empty()) datum.copy(value.bytes.data(), Exiv2::bigEndian);
    return value;
}

ShootingExif keep_shooting_fields(const Exiv2::ExifData& exif) {
    ShootingExif result;
    bool orientation_seen = false;
    for (const auto& datum : exif) {
        const auto context = primary_context(datum.groupName());
        if (!context) continue;
        const int type_id = static_cast<int>(datum.typeId());
        if (!is_known_type(type_id)) continue;
        if (*context == ExifContext::Tiff && datum.tag() == kOrientationTag && !orientation_seen) {
            orientation_seen = true;
            const auto value = copy_value(datum);
            const bool integral =
                value.type == ExifType::Byte || value.type == ExifType::Short || value.type == ExifType::Long;
            const auto first = integral ? value.integer(0) : std::nullopt;
            if (first && *first >= 1 && *first <= 8) result.orientation = static_cast<std::uint32_t>(*first);
        }
        if (!is_kept_tag(*context, datum.tag())) continue;
        const bool seen = std::any_of(result.fields.begin(), result.fields.end(), [&](const ExifField& f) {
            return f.tag == datum.tag() && f.context == *context;
        });
        if (seen) continue;
        result.fields.push_back(ExifField{datum.tag(), *context, 0, copy_value(datum)});
    }
    return result;
}

}  // namespace

ShootingExif read_shooting_exif(std::span<const std::uint8_t> bytes) {
    prepare_exiv2();
    Exiv2::ExifData exif;
    if (auto failure = read_exif(bytes, exif)) {
        log::get(log::kJpegMetadata)->warn("撮影EXIFを読み取れませんでした: {}", failure->text);
        return {};
    }
    return keep_shooting_fields(exif);
}

}  // namespace norvelle::jpeg_extractor::metadata
