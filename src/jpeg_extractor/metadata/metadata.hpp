#pragma once
// The shooting EXIF of a picture: reading the fields worth forwarding (camera,
// lens, exposure, times) out of any supported container, and writing them as
// a fresh Exif APP1 segment into a JPEG.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"

namespace norvelle::jpeg_extractor::metadata {

// Which tag family a tag number belongs to; the same number means different
// tags in different families.
enum class ExifContext : std::uint8_t { Tiff, Exif, Gps, Interop };

// TIFF field types, numbered as in the file.
enum class ExifType : std::uint16_t {
    Byte = 1,
    Ascii = 2,
    Short = 3,
    Long = 4,
    Rational = 5,
    SByte = 6,
    Undefined = 7,
    SShort = 8,
    SLong = 9,
    SRational = 10,
    Float = 11,
    Double = 12,
};

// Size in bytes of one element of `type`; 0 for a number that is no TIFF type.
std::size_t element_size(ExifType type);

// A typed array as stored in the file. `bytes` holds the elements in big-endian
// order (the order they are written in); ASCII values keep their NUL
// terminators, so several strings stay apart.
struct ExifValue {
    ExifType type = ExifType::Undefined;
    std::vector<std::uint8_t> bytes;

    std::size_t count() const;
    // Element `index` of an integer type (BYTE, SHORT, LONG and the signed
    // ones), widened; none for other types or an index out of range.
    std::optional<std::int64_t> integer(std::size_t index) const;

    friend bool operator==(const ExifValue&, const ExifValue&) = default;
};

struct ExifField {
    std::uint16_t tag = 0;
    ExifContext context = ExifContext::Tiff;
    std::uint16_t ifd =
        0;  // 0: the primary image (IFD0 with its Exif, GPS and Interop IFDs); 1: the thumbnail
    ExifValue value;

    friend bool operator==(const ExifField&, const ExifField&) = default;
};

struct ShootingExif {
    std::vector<ExifField> fields;
    std::optional<std::uint32_t> orientation;  // only 1 to 8
};

// The tags kept when a picture is forwarded.
bool is_kept_tag(ExifContext context, std::uint16_t tag);

// Reads the EXIF of a TIFF (and the TIFF-based RAWs, RW2/RWL and ORF with
// their own magic numbers), JPEG, RAF, PNG, WebP or ISO-media (CR3, HEIF)
// buffer and keeps the primary image's shooting fields (those of IFD0 and its
// Exif IFD), first occurrence winning; the orientation is IFD0's first, of any
// integer type. Only kept values are copied, none above 64 KiB. Never fails: a
// buffer without EXIF gives an empty result silently, any other read failure
// gives an empty result and one warning line.
ShootingExif read_shooting_exif(std::span<const std::uint8_t> bytes);

// Returns `jpeg` with one new Exif APP1 directly after its SOI holding
// `fields` plus Orientation 1 and the pixel dimensions, and without any Exif
// APP1 it had before. Fields of other families than TIFF and Exif, of other
// images than the primary one, and those that describe the file's own layout
// are not written.
Result<PreviewJpeg> attach_shooting_exif(const PreviewJpeg& jpeg, std::span<const ExifField> fields);

// The same over a borrowed JPEG stream, for callers that hold it inside a
// larger buffer; the result is a new buffer.
Result<PreviewJpeg> attach_shooting_exif(std::span<const std::uint8_t> jpeg, std::uint32_t width,
                                         std::uint32_t height, std::span<const ExifField> fields);

}  // namespace norvelle::jpeg_extractor::metadata
