#include "jpeg_extractor/decode_limits.hpp"

#include <cstdio>
#include <string>

#include "jpeg_extractor/jpeg_markers.hpp"

namespace norvelle::jpeg_extractor {

namespace {

bool size_within(const char* kind, std::uint64_t width, std::uint64_t height, char* reason,
                 std::size_t size) {
    if (width * height > kMaxPicturePixels) {
        std::snprintf(reason, size, "%sが大きすぎます（%llux%llu、上限 %llu 画素）", kind,
                      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                      static_cast<unsigned long long>(kMaxPicturePixels));
        return false;
    }
    if (width > kMaxPictureSide || height > kMaxPictureSide) {
        std::snprintf(reason, size, "%sが大きすぎます（%llux%llu、長辺の上限 %u 画素）", kind,
                      static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                      kMaxPictureSide);
        return false;
    }
    return true;
}

}  // namespace

bool jpeg_within_decode_limits(std::span<const std::uint8_t> jpeg, char* reason, std::size_t size) {
    const JpegWork work = read_jpeg_work(jpeg);
    if (!size_within("JPEG", work.dimensions.width, work.dimensions.height, reason, size)) return false;
    if (work.scans > kMaxJpegScans) {
        std::snprintf(reason, size, "JPEGのスキャン数が多すぎます（%llu、上限 %llu）",
                      static_cast<unsigned long long>(work.scans),
                      static_cast<unsigned long long>(kMaxJpegScans));
        return false;
    }
    if (work.block_scans > kMaxJpegBlockScans) {
        std::snprintf(reason, size, "JPEGの復号の作業量が多すぎます（ブロック数×スキャン数 %llu、上限 %llu）",
                      static_cast<unsigned long long>(work.block_scans),
                      static_cast<unsigned long long>(kMaxJpegBlockScans));
        return false;
    }
    return true;
}

Status check_picture_size(const char* kind, std::uint64_t width, std::uint64_t height) {
    char reason[256];
    if (!size_within(kind, width, height, reason, sizeof reason)) return fail(reason);
    return {};
}

Status check_jpeg_decode(std::span<const std::uint8_t> jpeg) {
    char reason[256];
    if (!jpeg_within_decode_limits(jpeg, reason, sizeof reason)) return fail(reason);
    return {};
}

}  // namespace norvelle::jpeg_extractor
