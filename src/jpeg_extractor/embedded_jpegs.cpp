#include "jpeg_extractor/embedded_jpegs.hpp"

#include <cstring>

#include "base/log.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/segment_walk.hpp"

namespace norvelle::jpeg_extractor {

namespace {

// A candidate's header walk may take at most this many steps (markers and fill
// bytes); real headers take a few dozen, and the limit keeps a file full of
// SOI-like patterns from costing a walk of its whole length at every byte.
constexpr std::size_t kMaxHeaderSteps = 4096;

// Work allowed for header walks and end searches of candidates that are not
// taken, as a multiple of the file size (plus a constant). Real files need a
// small fraction of it; a file that exhausts it is hostile, and the scan then
// settles for the candidates found so far.
constexpr std::size_t kScanWorkPerByte = 8;
constexpr std::size_t kScanWorkBase = std::size_t{1} << 20;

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

}  // namespace

std::vector<EmbeddedJpeg> find_embedded_jpegs(std::span<const std::uint8_t> data) {
    const std::size_t n = data.size();
    const std::uint8_t* d = data.data();
    std::vector<EmbeddedJpeg> found;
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
        if (const auto dims = read_jpeg_dimensions(bytes))
            found.push_back({bytes, dims->width, dims->height});
        i = end.position + 2;  // nothing inside an examined candidate (its EXIF thumbnail) counts on its own
    }
    return found;
}

const EmbeddedJpeg* largest(const std::vector<EmbeddedJpeg>& jpegs) {
    const EmbeddedJpeg* best = nullptr;
    for (const auto& j : jpegs)
        if (!best || j.area() > best->area()) best = &j;
    return best;
}

}  // namespace norvelle::jpeg_extractor
