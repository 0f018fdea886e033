// Reading the shooting EXIF: the container's finder locates the TIFF
// structures, and the bounded walker keeps the primary image's shooting
// fields and orientation out of them.
#include "base/log.hpp"
#include "jpeg_extractor/metadata/exif_tiff.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"

namespace norvelle::jpeg_extractor::metadata {

namespace {

std::optional<detail::ReadFailure> read_all(const detail::FoundExif& found,
                                            detail::ShootingExifReader& reader) {
    if (found.failure) return found.failure;
    if (!found.primary.empty())
        if (auto bad = reader.read(found.primary, detail::TiffRole::PrimaryImage)) return bad;
    if (!found.exif_fields.empty())
        if (auto bad = reader.read(found.exif_fields, detail::TiffRole::ExifFields)) return bad;
    return std::nullopt;
}

}  // namespace

ShootingExif read_shooting_exif(std::span<const std::uint8_t> bytes) {
    detail::ShootingExifReader reader;
    if (auto failure = read_all(detail::find_exif(bytes), reader)) {
        log::get(log::kJpegMetadata)->warn("撮影EXIFを読み取れませんでした: {}", failure->text);
        return {};
    }
    return reader.take();
}

}  // namespace norvelle::jpeg_extractor::metadata
