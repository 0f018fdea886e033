#pragma once
// The one JPEG forwarded for a received picture: a JPEG upload checked and
// turned upright when its orientation asks for it, the largest JPEG preview
// embedded in a RAW file, turned upright and given the shooting EXIF, or a
// HEIF picture decoded, upright, with its shooting EXIF (heif_picture.hpp).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "jpeg_extractor/preview_jpeg.hpp"

namespace norvelle::jpeg_extractor {

// `data` is the whole received file; `extension` its extension in ASCII lower
// case without the dot ("" when there is none). "jpg" and "jpeg" take the JPEG
// path, "hif", "heif" and "heic" the HEIF path, every other extension the RAW
// path. Blocking and CPU-bound: call it on
// a worker thread.
Result<PreviewJpeg> extract_preview(std::span<const std::uint8_t> data, std::string_view extension);

// The same, taking over the buffer: an upright JPEG upload is then returned
// without copying it.
Result<PreviewJpeg> extract_preview(std::vector<std::uint8_t>&& data, std::string_view extension);

// For forwarding, which sends a JPEG upload that is upright as it is straight
// from its file: the same as extract_preview, except that such an upload
// gives no data (only its size), and that of a JPEG `data` need only hold the
// first bytes of the file up to its picture's end (holds_jpeg_picture).
Result<PreviewJpeg> extract_for_forwarding(std::span<const std::uint8_t> data, std::string_view extension);

// Whether `head`, the first bytes of a JPEG file, holds its picture up to the
// end marker: all that its preview and its thumbnail are made from (what
// follows the end marker travels along unread).
bool holds_jpeg_picture(std::span<const std::uint8_t> head);

}  // namespace norvelle::jpeg_extractor
