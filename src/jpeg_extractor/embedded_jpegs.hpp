#pragma once
// The JPEG streams a file holds side by side: a RAW file's previews, or a
// JPEG's own picture and the smaller ones a camera appends after it.
#include <cstdint>
#include <span>
#include <vector>

namespace norvelle::jpeg_extractor {

inline constexpr const char* kNoEmbeddedJpeg = "埋め込みJPEGが見つかりません";

struct EmbeddedJpeg {
    std::span<const std::uint8_t> bytes;  // SOI to EOI
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t area() const { return std::uint64_t{width} * height; }
};

// Every complete stream with a clean header, in file order. Nothing inside a
// stream counts on its own (the EXIF thumbnail of a preview), and a file full
// of start-of-image patterns costs a bounded amount of work.
std::vector<EmbeddedJpeg> find_embedded_jpegs(std::span<const std::uint8_t> data);

// The one with the most pixels (the first of equals); null for none.
const EmbeddedJpeg* largest(const std::vector<EmbeddedJpeg>& jpegs);

}  // namespace norvelle::jpeg_extractor
