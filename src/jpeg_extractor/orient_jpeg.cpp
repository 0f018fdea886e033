// The libjpeg side of orient_jpeg. libjpeg reports fatal errors through
// longjmp, so every libjpeg call happens in a function whose frame holds no
// object with a destructor; everything that must be released lives in a Codec
// owned by the caller and is released by its destructor.
#include "jpeg_extractor/orient_jpeg.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "jpeg_extractor/decode_limits.hpp"
#include "jpeg_extractor/libjpeg_codec.hpp"
#include "jpeg_extractor/orientation_map.hpp"
#include "platform/byte_buffer.hpp"
namespace norvelle::jpeg_extractor {

namespace {

// Rows handed to libjpeg at a time. The turned picture is gathered a strip at
// a time; for rotations every strip reads kStripRows neighbouring pixels of
// every source row, so taller strips touch each source page less often.
constexpr int kStripRows = 64;

// The decoded picture is large (72 MB for 24 megapixels) and touched once per
// page: it comes straight from the system's page allocator, with huge pages
// where the system has them, which spares tens of thousands of page faults.
unsigned char* allocate_picture(std::size_t bytes) {
    return static_cast<unsigned char*>(platform::allocate_buffer(bytes));
}

void release_picture(unsigned char* p, std::size_t bytes) {
    if (p != nullptr) platform::free_buffer(p, bytes);
}

enum class Step { Ok, Failed, Unsupported, TooLarge };

struct Codec : LibjpegCodec {
    unsigned char* pixels = nullptr;  // decoded picture, row after row
    std::size_t pixel_bytes = 0;
    JDIMENSION width = 0;
    JDIMENSION height = 0;
    int components = 0;
    J_COLOR_SPACE space = JCS_UNKNOWN;

    unsigned char* strip = nullptr;  // kStripRows rows of the turned picture

    Codec() : LibjpegCodec(static_cast<int>(kMaxJpegScans)) {}
    ~Codec() {
        release_picture(pixels, pixel_bytes);
        std::free(strip);
    }
};

// Decodes into k.pixels: grey stays grey, YCbCr stays YCbCr (the encoder
// takes it as it is, sparing two lossy colour conversions), RGB stays RGB.
Step decode(Codec& k, const unsigned char* data, unsigned long size) {
    if (setjmp(k.errors.jump)) return Step::Failed;
    k.read_header(data, size, kMaxDecodedBytes);
    switch (k.decoder.jpeg_color_space) {
        case JCS_GRAYSCALE:
        case JCS_YCbCr:
        case JCS_RGB:
            k.decoder.out_color_space = k.decoder.jpeg_color_space;
            break;
        default:
            std::snprintf(k.errors.text, sizeof k.errors.text,
                          "pixel format %d is neither 8-bit grey nor 8-bit RGB",
                          static_cast<int>(k.decoder.jpeg_color_space));
            return Step::Unsupported;
    }
    k.decoder.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&k.decoder);
    const unsigned long long bytes = k.output_bytes();
    if (bytes == 0 || bytes > kMaxDecodedBytes) {
        std::snprintf(k.errors.text, sizeof k.errors.text, "picture of %ux%u needs more than %zu MiB",
                      k.decoder.output_width, k.decoder.output_height, kMaxDecodedBytes >> 20);
        return Step::TooLarge;
    }
    // What libjpeg itself allocates for whole-picture buffers counts against the same limit.
    // (libjpeg reads 0 as "no limit", so at least one byte stays the limit.)
    k.decoder.mem->max_memory_to_use =
        static_cast<long>(std::max<unsigned long long>(1, kMaxDecodedBytes - bytes));
    k.pixels = allocate_picture(bytes);
    k.pixel_bytes = bytes;
    if (k.pixels == nullptr) {
        std::snprintf(k.errors.text, sizeof k.errors.text, "out of memory");
        return Step::TooLarge;
    }
    k.width = k.decoder.output_width;
    k.height = k.decoder.output_height;
    k.components = k.decoder.output_components;
    k.space = k.decoder.out_color_space;
    jpeg_start_decompress(&k.decoder);
    const std::size_t stride = std::size_t{k.width} * static_cast<std::size_t>(k.components);
    while (k.decoder.output_scanline < k.height) {
        JSAMPROW rows[kStripRows];
        const JDIMENSION first = k.decoder.output_scanline;
        const JDIMENSION count = std::min<JDIMENSION>(kStripRows, k.height - first);
        for (JDIMENSION r = 0; r < count; ++r) rows[r] = k.pixels + (first + r) * stride;
        jpeg_read_scanlines(&k.decoder, rows, count);
    }
    jpeg_finish_decompress(&k.decoder);
    return Step::Ok;
}

template <int C>
void fill_strip(const unsigned char* src, unsigned char* strip, const Mapping& m, JDIMENSION y0,
                JDIMENSION rows) {
    const std::size_t out_stride = std::size_t{m.out_width} * C;
    if (m.dx == 1 || m.dx == -1) {
        for (JDIMENSION r = 0; r < rows; ++r) {
            const unsigned char* from = src + (m.base + std::ptrdiff_t(y0 + r) * m.dy) * C;
            unsigned char* to = strip + r * out_stride;
            for (JDIMENSION x = 0; x < m.out_width; ++x, from += m.dx * C, to += C) std::memcpy(to, from, C);
        }
        return;
    }
    // Rotations: the rows of one strip are neighbouring pixels of each source
    // row, so walk the source row by row and spread them over the strip.
    // Each step of x moves to another source row, far away in memory: fetch
    // the run a few rows ahead so that its cache misses overlap.
    constexpr JDIMENSION kAhead = 8;
    const std::ptrdiff_t run_start = std::min<std::ptrdiff_t>(0, std::ptrdiff_t(rows - 1) * m.dy) * C;
    const std::size_t run_bytes = std::size_t{rows} * C;
    for (JDIMENSION x = 0; x < m.out_width; ++x) {
        const unsigned char* from = src + (m.base + std::ptrdiff_t(x) * m.dx + std::ptrdiff_t(y0) * m.dy) * C;
        if (x + kAhead < m.out_width) {
            const unsigned char* ahead = from + std::ptrdiff_t(kAhead) * m.dx * C + run_start;
            for (std::size_t b = 0; b < run_bytes; b += 64) __builtin_prefetch(ahead + b);
        }
        unsigned char* to = strip + std::size_t{x} * C;
        for (JDIMENSION r = 0; r < rows; ++r, from += m.dy * C, to += out_stride) std::memcpy(to, from, C);
    }
}

Step encode(Codec& k, std::uint32_t orientation) {
    if (setjmp(k.errors.jump)) return Step::Failed;
    const Mapping m = mapping_for(orientation, k.width, k.height);
    jpeg_create_compress(&k.encoder);
    k.encoder_made = true;
    jpeg_mem_dest(&k.encoder, &k.encoded, &k.encoded_size);
    k.encoder.image_width = m.out_width;
    k.encoder.image_height = m.out_height;
    k.encoder.input_components = k.components;
    k.encoder.in_color_space = k.space;
    use_forward_settings(k.encoder);

    const std::size_t out_stride = std::size_t{m.out_width} * static_cast<std::size_t>(k.components);
    k.strip = static_cast<unsigned char*>(std::malloc(out_stride * kStripRows));
    if (k.strip == nullptr) {
        std::snprintf(k.errors.text, sizeof k.errors.text, "out of memory");
        return Step::Failed;
    }
    jpeg_start_compress(&k.encoder, TRUE);
    while (k.encoder.next_scanline < m.out_height) {
        const JDIMENSION y0 = k.encoder.next_scanline;
        const JDIMENSION rows = std::min<JDIMENSION>(kStripRows, m.out_height - y0);
        if (k.components == 1)
            fill_strip<1>(k.pixels, k.strip, m, y0, rows);
        else
            fill_strip<3>(k.pixels, k.strip, m, y0, rows);
        JSAMPROW pointers[kStripRows];
        for (JDIMENSION r = 0; r < rows; ++r) pointers[r] = k.strip + r * out_stride;
        jpeg_write_scanlines(&k.encoder, pointers, rows);
    }
    jpeg_finish_compress(&k.encoder);
    return Step::Ok;
}

}  // namespace

Result<PreviewJpeg> reencode_oriented(std::span<const std::uint8_t> jpeg, std::uint32_t orientation) {
    Codec k;
    switch (decode(k, jpeg.data(), static_cast<unsigned long>(jpeg.size()))) {
        case Step::Ok:
            break;
        case Step::Unsupported:
            return fail(std::string("回転後のJPEGエンコード失敗: ") + k.errors.text);
        default:
            return fail(std::string("回転用JPEGのデコード失敗: ") + k.errors.text);
    }
    if (encode(k, orientation) != Step::Ok)
        return fail(std::string("回転後のJPEGエンコード失敗: ") + k.errors.text);
    const Mapping m = mapping_for(orientation, k.width, k.height);
    PreviewJpeg out;
    out.data.assign(k.encoded, k.encoded + k.encoded_size);
    out.width = m.out_width;
    out.height = m.out_height;
    return out;
}

Result<PreviewJpeg> orient_jpeg(PreviewJpeg preview, std::uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return preview;
    return reencode_oriented(preview.data, orientation);
}

}  // namespace norvelle::jpeg_extractor
