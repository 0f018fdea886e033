#include "jpeg_extractor/extract_preview.hpp"

#include <cstring>

#include "base/log.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/orient_jpeg.hpp"
#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor {

namespace {

namespace md = metadata;

// A candidate's header walk may take at most this many steps (markers and fill
// bytes); real headers take a few dozen, and the limit keeps a file full of
// SOI-like patterns from costing a walk of its whole length at every byte.
constexpr std::size_t kMaxHeaderSteps = 4096;

// Work allowed for header walks and end searches of candidates that are not
// taken, as a multiple of the file size (plus a constant). Real files need a
// small fraction of it; a file that exhausts it is hostile, and the scan then
// settles for the best candidate found so far.
constexpr std::size_t kScanWorkPerByte = 8;
constexpr std::size_t kScanWorkBase = std::size_t{1} << 20;

struct Candidate {
    std::span<const std::uint8_t> bytes;
    JpegDimensions dimensions;
};

bool is_orientation_to_apply(std::uint32_t o) {
    return o >= 2 && o <= 8;
}

// A candidate counts only when its segments run cleanly from SOI to SOS with
// a frame header before SOS: compressed sensor data holds FF D8 FF followed by
// a frame marker often enough, and such a false candidate must not shadow the
// real preview.
// `steps` receives the work the walk took.
bool has_clean_header(std::span<const std::uint8_t> data, std::size_t soi, std::size_t& steps) {
    const auto walk = detail::walk_segments(data, soi + 2, kMaxHeaderSteps, [](const detail::Segment&) {});
    steps = walk.steps;
    return walk.status == detail::WalkStatus::Reached && walk.terminal_code == 0xDA && walk.frame_seen;
}

std::optional<Candidate> find_largest_candidate(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    const std::uint8_t* d = data.data();
    std::optional<Candidate> best;
    std::size_t budget = kScanWorkBase + kScanWorkPerByte * n;
    std::size_t i = 0;
    while (i + 3 < n) {
        const void* hit = std::memchr(d + i, 0xFF, n - 3 - i);
        if (hit == nullptr) break;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d);
        if (d[i + 1] != 0xD8 || d[i + 2] != 0xFF) {
            ++i;
            continue;
        }
        std::size_t cost = 0;
        const bool clean = has_clean_header(data, i, cost);
        const JpegEnd end = clean ? find_jpeg_end(data, i) : JpegEnd{};
        if (clean && !end.found) cost += n - i;
        if (!end.found) {
            // Refused or without an end: what it cost counts against the budget.
            if (cost >= budget) {
                log::get(log::kJpegExtractor)
                    ->warn("埋め込みJPEGの探索を作業量の上限で打ち切りました: {}", n);
                break;
            }
            budget -= cost;
            ++i;
            continue;
        }
        const auto bytes = data.subspan(i, end.position + 2 - i);
        if (const auto dims = read_jpeg_dimensions(bytes)) {
            const std::uint32_t area = dims->width * dims->height;
            if (!best || area > best->dimensions.width * best->dimensions.height)
                best = Candidate{bytes, *dims};
        }
        i = end.position + 2;  // nothing inside an examined candidate (its EXIF thumbnail) counts on its own
    }
    return best;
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
    const auto candidate = find_largest_candidate(data);
    if (!candidate) return fail("埋め込みJPEGが見つかりません");
    const md::ShootingExif preview_exif = md::read_shooting_exif(candidate->bytes);
    const std::uint32_t orientation = raw_exif.orientation.value_or(preview_exif.orientation.value_or(1));
    const auto fields = merge_fields(raw_exif.fields, preview_exif.fields);
    if (!is_orientation_to_apply(orientation))
        return md::attach_shooting_exif(candidate->bytes, candidate->dimensions.width,
                                        candidate->dimensions.height, fields);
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
    if (!is_jpeg_extension(extension)) return extract_from_raw(data);
    auto plan = plan_jpeg(data);
    if (!plan) return std::move(plan).error();
    if (is_orientation_to_apply(plan->orientation)) return turn_jpeg(data, *plan);
    return PreviewJpeg{std::vector<std::uint8_t>(data.begin(), data.end()), plan->dimensions.width,
                       plan->dimensions.height};
}

Result<PreviewJpeg> extract_preview(std::vector<std::uint8_t>&& data, std::string_view extension) {
    if (!is_jpeg_extension(extension)) return extract_from_raw(data);
    auto plan = plan_jpeg(data);
    if (!plan) return std::move(plan).error();
    if (is_orientation_to_apply(plan->orientation)) return turn_jpeg(data, *plan);
    return PreviewJpeg{std::move(data), plan->dimensions.width, plan->dimensions.height};
}

}  // namespace norvelle::jpeg_extractor
