// The HEIF road of a build without libheif (an MSVC build given none, see
// CMakeLists.txt): HEIF pictures are received and logged, and each preview
// and thumbnail fails with this reason.
#include "jpeg_extractor/heif_picture.hpp"

namespace norvelle::jpeg_extractor {

namespace {
const char* const kNoHeifDecoder = "このビルドにはHEIFデコーダーがありません";
}  // namespace

bool is_heif_extension(std::string_view extension) {
    return extension == "hif" || extension == "heif" || extension == "heic";
}

Result<PreviewJpeg> heif_preview(std::span<const std::uint8_t>) {
    return fail(kNoHeifDecoder);
}

Result<PreviewJpeg> heif_thumbnail(std::span<const std::uint8_t>, std::uint32_t) {
    return fail(kNoHeifDecoder);
}

}  // namespace norvelle::jpeg_extractor
