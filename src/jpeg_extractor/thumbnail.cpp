// libjpeg reports fatal errors through longjmp (libjpeg_codec.hpp), so what
// must be released lives in a Codec owned by the caller.
#include "jpeg_extractor/thumbnail.hpp"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg_extractor/decode_limits.hpp"
#include "jpeg_extractor/embedded_jpegs.hpp"
#include "jpeg_extractor/heif_picture.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/libjpeg_codec.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/orientation_map.hpp"

namespace norvelle::jpeg_extractor {

namespace {

// The decoded (already scaled) picture may take at most this much memory: a
// thumbnail never needs more than a 1/8 decode of a very large picture.
constexpr std::size_t kMaxScaledBytes = std::size_t{64} << 20;
// A smaller JPEG of the file is used when its long side is at least this
// multiple of the thumbnail's, so averaging still has pixels to work with.
constexpr std::uint32_t kSourceSideFactor = 2;
// Encoder quality: small pictures seen at a glance.
constexpr int kQuality = 85;

// Adds nothing but the scan limit. The decoded pixels stay in a Pixels owned by the calling
// function, outside every frame that a longjmp can leave.
struct Codec : LibjpegCodec {
    Codec() : LibjpegCodec(static_cast<int>(kMaxJpegScans)) {}
};

// Pixels row after row, grey (1) or RGB (3).
struct Pixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
    std::vector<unsigned char> data;
};

// The largest scale-down (1/8, 1/4, 1/2) that still leaves the long side at
// least `side` pixels.
unsigned scale_denominator(std::uint32_t long_side, std::uint32_t side) {
    // Rounds up as libjpeg does for scaled sizes. For a long side of 6000 and side 1024, 1/8 gives
    // 750, too small, and 1/4 gives 1500, so the result is 4. A picture already smaller than
    // `side` ends at 1.
    unsigned denom = 8;
    while (denom > 1 && (long_side + denom - 1) / denom < side) denom /= 2;
    return denom;
}

// First half of decoding: picks the output colour and scale and leaves the output size in
// k.decoder. It is separate from decode_scaled because the caller has to allocate the pixel buffer
// in between, in a frame that no longjmp skips. On false, k.errors.text holds the reason.
bool read_header(Codec& k, std::span<const std::uint8_t> jpeg, std::uint32_t side) {
    if (setjmp(k.errors.jump)) return false;
    k.read_header(jpeg.data(), static_cast<unsigned long>(jpeg.size()), kMaxScaledBytes);
    switch (k.decoder.jpeg_color_space) {
        case JCS_GRAYSCALE:
            k.decoder.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_YCbCr:
        case JCS_RGB:
            // YCbCr is converted too, so the rest of the code meets just two layouts: one grey
            // component or three RGB ones.
            k.decoder.out_color_space = JCS_RGB;
            break;
        default:
            std::snprintf(k.errors.text, sizeof k.errors.text, "pixel format %d is neither grey nor RGB",
                          static_cast<int>(k.decoder.jpeg_color_space));
            return false;
    }
    k.decoder.scale_num = 1;
    // Orientation plays no part here: a quarter turn swaps width and height but leaves the long
    // side the same.
    k.decoder.scale_denom = scale_denominator(std::max(k.decoder.image_width, k.decoder.image_height), side);
    // Trades some accuracy for speed, in contrast to the full-size path in orient_jpeg.cpp, which
    // uses JDCT_ISLOW.
    k.decoder.dct_method = JDCT_IFAST;
    k.decoder.do_fancy_upsampling = FALSE;
    jpeg_calc_output_dimensions(&k.decoder);
    const unsigned long long bytes = k.output_bytes();
    if (bytes == 0 || bytes > kMaxScaledBytes) {
        std::snprintf(k.errors.text, sizeof k.errors.text, "picture of %ux%u is too large",
                      k.decoder.image_width, k.decoder.image_height);
        return false;
    }
    return true;
}

// After read_header: the picture at its scaled size into `out` (sized by the caller).
bool decode_scaled(Codec& k, unsigned char* out) {
    // Arms the jump again, because the frame that read_header armed is gone once it has returned.
    // This frame must hold no object with a destructor.
    if (setjmp(k.errors.jump)) return false;
    jpeg_start_decompress(&k.decoder);
    const std::size_t stride =
        std::size_t{k.decoder.output_width} * static_cast<std::size_t>(k.decoder.output_components);
    while (k.decoder.output_scanline < k.decoder.output_height) {
        // libjpeg advances output_scanline itself, so the row address is derived from it afresh on
        // each pass.
        JSAMPROW row = out + std::size_t{k.decoder.output_scanline} * stride;
        jpeg_read_scanlines(&k.decoder, &row, 1);
    }
    jpeg_finish_decompress(&k.decoder);
    return true;
}

// Compresses `p` into k.encoded. The buffer and its size are final only after
// jpeg_finish_compress, and callers copy the bytes out while `k` is still alive.
bool encode(Codec& k, const Pixels& p) {
    if (setjmp(k.errors.jump)) return false;
    jpeg_create_compress(&k.encoder);
    k.encoder_made = true;
    jpeg_mem_dest(&k.encoder, &k.encoded, &k.encoded_size);
    k.encoder.image_width = p.width;
    k.encoder.image_height = p.height;
    k.encoder.input_components = p.components;
    k.encoder.in_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Needs in_color_space to be set already, since it derives the JPEG colour space from it. It
    // also resets the quantisation tables, so jpeg_set_quality has to come after it.
    jpeg_set_defaults(&k.encoder);
    jpeg_set_quality(&k.encoder, kQuality, TRUE);
    jpeg_start_compress(&k.encoder, TRUE);
    const std::size_t stride = std::size_t{p.width} * static_cast<std::size_t>(p.components);
    while (k.encoder.next_scanline < p.height) {
        // libjpeg's row type is not const, but the compressor only reads the samples.
        JSAMPROW row =
            const_cast<unsigned char*>(p.data.data()) + std::size_t{k.encoder.next_scanline} * stride;
        jpeg_write_scanlines(&k.encoder, &row, 1);
    }
    jpeg_finish_compress(&k.encoder);
    return true;
}

// Borrowed pixels, row after row `stride` bytes apart.
struct PixelView {
    const unsigned char* data = nullptr;
    // May be larger than width * components when the rows are padded; shrink steps through the
    // source by it and writes rows without padding.
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int components = 0;
};

// The view borrows p.data, so `p` must outlive it and must not be resized meanwhile.
PixelView view_of(const Pixels& p) {
    return {p.data.data(), std::size_t{p.width} * static_cast<std::size_t>(p.components), p.width, p.height,
            p.components};
}

// The source span [first, end) that output index i of n covers, of size source.
struct Span {
    std::uint32_t first, end;
};
// Neighbouring spans share their boundary, so no source pixel is lost or counted twice while n <=
// source. With source 10 and n 4 they are [0,2), [2,5), [5,7) and [7,10). The product is taken in
// 64 bits because it can exceed 32. The max keeps a span from being empty if n is larger than
// source.
Span covered(std::uint32_t i, std::uint32_t n, std::uint32_t source) {
    const auto first = static_cast<std::uint32_t>(std::uint64_t{i} * source / n);
    const auto end = static_cast<std::uint32_t>(std::uint64_t{i + 1} * source / n);
    return {first, std::max(first + 1, end)};
}

// Area averaging: each output pixel is the mean of the source pixels it covers.
Pixels shrink(const PixelView& src, std::uint32_t side) {
    const std::uint32_t long_side = std::max(src.width, src.height);
    // Never enlarges. The copy goes row by row so that any padding in the source stride is
    // dropped.
    if (long_side <= side) {
        Pixels copy{src.width, src.height, src.components, {}};
        const std::size_t row_bytes = std::size_t{src.width} * static_cast<std::size_t>(src.components);
        copy.data.resize(row_bytes * src.height);
        for (std::uint32_t y = 0; y < src.height; ++y)
            std::memcpy(copy.data.data() + y * row_bytes, src.data + y * src.stride, row_bytes);
        return copy;
    }
    // Rounds to the nearest pixel: 1500x1000 with side 1024 becomes 1024x683. The lower bound of 1
    // matters for very narrow pictures: 10000x3 with side 256 would otherwise get height 0.
    auto scaled = [&](std::uint32_t length) {
        return std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>((std::uint64_t{length} * side + long_side / 2) / long_side));
    };
    Pixels out;
    out.components = src.components;
    out.width = scaled(src.width);
    out.height = scaled(src.height);
    const std::size_t c = static_cast<std::size_t>(src.components);
    out.data.resize(std::size_t{out.width} * out.height * c);
    // The column spans are the same for every output row, so they are worked out once.
    std::vector<Span> columns(out.width);
    for (std::uint32_t ox = 0; ox < out.width; ++ox) columns[ox] = covered(ox, out.width, src.width);
    // Running totals for one output row, per pixel and component. 32 bits hold about 16.8 million
    // samples of 255 for each total.
    std::vector<std::uint32_t> sums(std::size_t{out.width} * c);
    for (std::uint32_t oy = 0; oy < out.height; ++oy) {
        const Span rows = covered(oy, out.height, src.height);
        std::fill(sums.begin(), sums.end(), 0);
        // Adds whole source rows in memory order instead of gathering one output pixel at a time,
        // so the source is read in a single forward pass.
        for (std::uint32_t y = rows.first; y < rows.end; ++y) {
            const unsigned char* row = src.data + std::size_t{y} * src.stride;
            for (std::uint32_t ox = 0; ox < out.width; ++ox)
                for (std::uint32_t x = columns[ox].first; x < columns[ox].end; ++x)
                    for (std::size_t i = 0; i < c; ++i) sums[ox * c + i] += row[x * c + i];
        }
        unsigned char* dst = out.data.data() + std::size_t{oy} * out.width * c;
        for (std::uint32_t ox = 0; ox < out.width; ++ox) {
            // At least 1, as no span is empty. Adding n / 2 rounds to nearest: a sum of 10 over 4
            // pixels gives 12 / 4 = 3.
            const std::uint32_t n = (columns[ox].end - columns[ox].first) * (rows.end - rows.first);
            for (std::size_t i = 0; i < c; ++i)
                dst[ox * c + i] = static_cast<unsigned char>((sums[ox * c + i] + n / 2) / n);
        }
    }
    return out;
}

// Builds the upright picture by looking up where each output pixel comes from. For orientation 6
// and a 3x2 source, the mapping has base 3, dx -3 and dy 1: the 2x3 result starts with source
// pixel 3 (bottom left), then pixel 0 above it.
Pixels turn(const Pixels& src, std::uint32_t orientation) {
    if (orientation < 2 || orientation > 8) return src;
    const Mapping m = mapping_for(orientation, src.width, src.height);
    Pixels out;
    out.width = m.out_width;
    out.height = m.out_height;
    out.components = src.components;
    const int c = src.components;
    out.data.resize(src.data.size());
    unsigned char* to = out.data.data();
    for (std::uint32_t y = 0; y < out.height; ++y) {
        for (std::uint32_t x = 0; x < out.width; ++x, to += c) {
            const std::ptrdiff_t from = m.base + std::ptrdiff_t{x} * m.dx + std::ptrdiff_t{y} * m.dy;
            std::memcpy(to, src.data.data() + from * c, static_cast<std::size_t>(c));
        }
    }
    return out;
}

// Same framing: the aspect ratios differ by less than 2 %.
bool same_framing(const EmbeddedJpeg& a, const EmbeddedJpeg& b) {
    // Cross products avoid division, and the factor 50 turns the tolerance into one fiftieth of
    // a.width * b.height. For 160x120 against 6000x4000 the products are 640000 and 720000; the
    // difference times 50 is 4000000, far above 640000, so the framing differs.
    const std::uint64_t l = std::uint64_t{a.width} * b.height * 50;
    const std::uint64_t r = std::uint64_t{b.width} * a.height * 50;
    const std::uint64_t tolerance = std::uint64_t{a.width} * b.height;
    return (l > r ? l - r : r - l) <= tolerance;
}

// Picks the smallest JPEG that is still big enough and framed like the largest, falling back to
// the largest itself. With side 256 and previews of 160x120, 1620x1080 and 6000x4000, it takes
// 1620x1080. The result points into `jpegs`, which must outlive it; null means there was nothing
// to choose from.
const EmbeddedJpeg* thumbnail_source(const std::vector<EmbeddedJpeg>& jpegs, std::uint32_t side) {
    const EmbeddedJpeg* big = largest(jpegs);
    if (!big) return nullptr;
    const EmbeddedJpeg* best = big;
    for (const auto& j : jpegs) {
        if (std::max(j.width, j.height) < side * kSourceSideFactor || !same_framing(j, *big)) continue;
        if (j.area() < best->area()) best = &j;
    }
    return best;
}

}  // namespace

Result<PreviewJpeg> thumbnail_of_jpeg(std::span<const std::uint8_t> jpeg, std::uint32_t orientation,
                                      std::uint32_t max_side) {
    if (max_side == 0) return fail("thumbnail size 0");
    Codec k;
    if (!read_header(k, jpeg, max_side)) return fail(std::string("JPEG: ") + k.errors.text);
    Pixels scaled;
    scaled.width = k.decoder.output_width;
    scaled.height = k.decoder.output_height;
    scaled.components = k.decoder.output_components;
    scaled.data.resize(std::size_t{scaled.width} * scaled.height *
                       static_cast<std::size_t>(scaled.components));
    if (!decode_scaled(k, scaled.data.data())) return fail(std::string("JPEG: ") + k.errors.text);
    // Shrinks before turning, so that only the few remaining pixels are moved. The size limit
    // still holds afterwards, as it applies to the long side.
    const Pixels small = turn(shrink(view_of(scaled), max_side), orientation);
    if (!encode(k, small)) return fail(std::string("JPEG: ") + k.errors.text);
    return PreviewJpeg{std::vector<std::uint8_t>(k.encoded, k.encoded + k.encoded_size), small.width,
                       small.height};
}

// Takes borrowed 8-bit RGB rows and applies no orientation, so the caller passes them already
// upright.
Result<PreviewJpeg> thumbnail_of_rgb(const unsigned char* rows, std::size_t stride, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t max_side) {
    if (max_side == 0) return fail("thumbnail size 0");
    // covered returns at least one pixel even for a source length of 0, so an empty picture must
    // not reach shrink.
    if (width == 0 || height == 0) return fail("thumbnail of an empty picture");
    const Pixels small = shrink(PixelView{rows, stride, width, height, 3}, max_side);
    Codec k;
    if (!encode(k, small)) return fail(std::string("JPEG: ") + k.errors.text);
    return PreviewJpeg{std::vector<std::uint8_t>(k.encoded, k.encoded + k.encoded_size), small.width,
                       small.height};
}

Result<PreviewJpeg> make_thumbnail(std::span<const std::uint8_t> file, std::string_view extension,
                                   std::uint32_t max_side) {
    if (is_heif_extension(extension)) return heif_thumbnail(file, max_side);
    // An exact comparison: lower case and without a dot.
    const bool is_jpeg = extension == "jpg" || extension == "jpeg";
    if (is_jpeg && !find_jpeg_end(file, 0).found) return fail("JPEGが未完成です（終端マーカーなし）");
    const auto jpegs = find_embedded_jpegs(file);
    const EmbeddedJpeg* source = thumbnail_source(jpegs, max_side);
    if (!source) return fail(kNoEmbeddedJpeg);
    // The file's orientation rules its previews; a RAW without one may carry
    // it in its preview's EXIF, which the largest holds.
    std::optional<std::uint32_t> orientation = metadata::read_shooting_exif(file).orientation;
    // `largest` cannot give null here, because thumbnail_source has already found a JPEG in the
    // same list. A JPEG file skips this step, as its own EXIF was read just above.
    if (!orientation && !is_jpeg)
        orientation = metadata::read_shooting_exif(largest(jpegs)->bytes).orientation;
    // Without any orientation the value 1 makes turn leave the pixels as they are.
    return thumbnail_of_jpeg(source->bytes, orientation.value_or(1), max_side);
}

}  // namespace norvelle::jpeg_extractor
