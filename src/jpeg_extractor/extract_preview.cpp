#include "jpeg_extractor/extract_preview.hpp"

#include "jpeg_extractor/decode_limits.hpp"
#include "jpeg_extractor/embedded_jpegs.hpp"
#include "jpeg_extractor/heif_picture.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/orient_jpeg.hpp"

namespace norvelle::jpeg_extractor {

namespace {

namespace md = metadata;

bool is_orientation_to_apply(std::uint32_t o) {
    return o >= 2 && o <= 8;
}

// The RAW's fields first; a field of the preview only where the RAW has none
// with the same tag number and family.
std::vector<md::ExifField> merge_fields(std::vector<md::ExifField> raw,
                                        const std::vector<md::ExifField>& preview) {
    const std::size_t raw_count = raw.size();
    for (const auto& field : preview) {
        bool present = false;
        for (std::size_t k = 0; k < raw_count && !present; ++k)
            present = raw[k].tag == field.tag && raw[k].context == field.context;
        if (!present) raw.push_back(field);
    }
    return raw;
}

Result<PreviewJpeg> extract_from_raw(std::span<const std::uint8_t> data) {
    const md::ShootingExif raw_exif = md::read_shooting_exif(data);
    const auto candidates = find_embedded_jpegs(data);
    const EmbeddedJpeg* candidate = largest(candidates);
    if (!candidate) return fail(kNoEmbeddedJpeg);
    // What cannot be turned or checked within the limits is not forwarded either.
    if (auto within = check_jpeg_decode(candidate->bytes); !within) return std::move(within).error();
    const md::ShootingExif preview_exif = md::read_shooting_exif(candidate->bytes);
    const std::uint32_t orientation = raw_exif.orientation.value_or(preview_exif.orientation.value_or(1));
    const auto fields = merge_fields(raw_exif.fields, preview_exif.fields);
    if (!is_orientation_to_apply(orientation))
        return md::attach_shooting_exif(candidate->bytes, candidate->width, candidate->height, fields);
    auto turned = reencode_oriented(candidate->bytes, orientation);
    if (!turned) return std::move(turned).error();
    return md::attach_shooting_exif(*turned, fields);
}

bool is_jpeg_extension(std::string_view extension) {
    return extension == "jpg" || extension == "jpeg";
}

// The JPEG path up to the decision: the error, or the orientation, the size
// and the fields, or nothing to do but return the upload itself.
struct JpegPlan {
    std::uint32_t orientation;
    JpegDimensions dimensions;
    md::ShootingExif exif;
};

Result<JpegPlan> plan_jpeg(std::span<const std::uint8_t> data) {
    if (!find_jpeg_end(data, 0).found) return fail("JPEGが未完成です（終端マーカーなし）");
    md::ShootingExif exif = md::read_shooting_exif(data);
    const auto dims = read_jpeg_dimensions(data);
    if (!dims) return fail("JPEG寸法の読み取りに失敗しました");
    // An upload beyond the decode limits could be neither turned nor have its
    // thumbnail made: it is not forwarded, whatever its orientation.
    if (auto within = check_jpeg_decode(data); !within) return std::move(within).error();
    const std::uint32_t orientation = exif.orientation.value_or(1);
    return JpegPlan{orientation, *dims, std::move(exif)};
}

Result<PreviewJpeg> turn_jpeg(std::span<const std::uint8_t> data, const JpegPlan& plan) {
    auto turned = reencode_oriented(data, plan.orientation);
    if (!turned) return std::move(turned).error();
    return md::attach_shooting_exif(*turned, plan.exif.fields);
}

}  // namespace

Result<PreviewJpeg> extract_preview(std::span<const std::uint8_t> data, std::string_view extension) {
    if (is_heif_extension(extension)) return heif_preview(data);
    if (!is_jpeg_extension(extension)) return extract_from_raw(data);
    auto plan = plan_jpeg(data);
    if (!plan) return std::move(plan).error();
    if (is_orientation_to_apply(plan->orientation)) return turn_jpeg(data, *plan);
    return PreviewJpeg{std::vector<std::uint8_t>(data.begin(), data.end()), plan->dimensions.width,
                       plan->dimensions.height};
}

Result<PreviewJpeg> extract_preview(std::vector<std::uint8_t>&& data, std::string_view extension) {
    if (is_heif_extension(extension)) return heif_preview(data);
    if (!is_jpeg_extension(extension)) return extract_from_raw(data);
    auto plan = plan_jpeg(data);
    if (!plan) return std::move(plan).error();
    if (is_orientation_to_apply(plan->orientation)) return turn_jpeg(data, *plan);
    return PreviewJpeg{std::move(data), plan->dimensions.width, plan->dimensions.height};
}

Result<PreviewJpeg> extract_for_forwarding(std::span<const std::uint8_t> data, std::string_view extension) {
    if (!is_jpeg_extension(extension)) return extract_preview(data, extension);
    auto plan = plan_jpeg(data);
    if (!plan) return std::move(plan).error();
    if (is_orientation_to_apply(plan->orientation)) return turn_jpeg(data, *plan);
    return PreviewJpeg{{}, plan->dimensions.width, plan->dimensions.height};
}

bool holds_jpeg_picture(std::span<const std::uint8_t> head) {
    return find_jpeg_end(head, 0).found;
}

}  // namespace norvelle::jpeg_extractor
