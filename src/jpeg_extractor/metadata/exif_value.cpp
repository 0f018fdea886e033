#include <algorithm>
#include <array>
#include <cstring>

#include "jpeg_extractor/metadata/metadata.hpp"

namespace norvelle::jpeg_extractor::metadata {

namespace {

constexpr std::array<std::uint16_t, 5> kKeptTiffTags = {0x010F, 0x0110, 0x0132, 0x013B, 0x8298};

constexpr std::array<std::uint16_t, 32> kKeptExifTags = {
    0x829A, 0x829D, 0x8822, 0x8827, 0x8830, 0x8831,
    0x8832, 0x8833,                                  // exposure and sensitivity
    0x9000, 0x9003, 0x9004, 0x9010, 0x9011, 0x9012,  // version, times, time offsets
    0x9201, 0x9202, 0x9204, 0x9205, 0x9207, 0x9208,
    0x9209, 0x920A,                                  // APEX values, metering, flash, focal length
    0x9290, 0x9291, 0x9292, 0xA001,                  // sub-second times, colour space
    0xA402, 0xA403, 0xA405, 0xA432, 0xA433, 0xA434,  // exposure mode, white balance, lens
};

}  // namespace

std::size_t element_size(ExifType type) {
    switch (type) {
        case ExifType::Byte:
        case ExifType::Ascii:
        case ExifType::SByte:
        case ExifType::Undefined:
            return 1;
        case ExifType::Short:
        case ExifType::SShort:
            return 2;
        case ExifType::Long:
        case ExifType::SLong:
        case ExifType::Float:
            return 4;
        case ExifType::Rational:
        case ExifType::SRational:
        case ExifType::Double:
            return 8;
    }
    return 0;
}

std::size_t ExifValue::count() const {
    const std::size_t unit = element_size(type);
    return unit == 0 ? 0 : bytes.size() / unit;
}

std::optional<std::int64_t> ExifValue::integer(std::size_t index) const {
    if (index >= count()) return std::nullopt;
    const std::uint8_t* p = bytes.data() + index * element_size(type);
    switch (type) {
        case ExifType::Byte:
            return p[0];
        case ExifType::SByte:
            return static_cast<std::int8_t>(p[0]);
        case ExifType::Short:
            return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        case ExifType::SShort:
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] << 8 | p[1]));
        case ExifType::Long:
        case ExifType::SLong: {
            const std::uint32_t v = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                    std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
            if (type == ExifType::Long) return v;
            return static_cast<std::int32_t>(v);
        }
        default:
            return std::nullopt;
    }
}

bool is_kept_tag(ExifContext context, std::uint16_t tag) {
    switch (context) {
        case ExifContext::Tiff:
            return std::find(kKeptTiffTags.begin(), kKeptTiffTags.end(), tag) != kKeptTiffTags.end();
        case ExifContext::Exif:
            return std::find(kKeptExifTags.begin(), kKeptExifTags.end(), tag) != kKeptExifTags.end();
        default:
            return false;
    }
}

}  // namespace norvelle::jpeg_extractor::metadata
