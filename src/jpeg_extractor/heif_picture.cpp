// libheif owns what it decodes behind handles released by the small owners
// below; libjpeg reports fatal errors through longjmp (libjpeg_codec.hpp), so
// the encoder runs in a function whose frame holds no object with a
// destructor, over buffers the caller owns.
#include "jpeg_extractor/heif_picture.hpp"

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jpeg_extractor/decode_limits.hpp"
#include "jpeg_extractor/heif_tone.hpp"
#include "jpeg_extractor/libjpeg_codec.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"
#include "jpeg_extractor/thumbnail.hpp"

namespace norvelle::jpeg_extractor {

// HEIF's own limits, which libheif is given as well, are the tighter ones:
// the cameras that write HEIF stay well below the largest sensor.
static_assert(kMaxHeifPixels <= kMaxPicturePixels && kMaxHeifSide <= kMaxPictureSide);

namespace {

// Rows handed to libjpeg at a time.
constexpr int kStripRows = 64;
// An Exif item larger than this is not read: a camera's, maker notes
// included, is a few hundred kilobytes.
constexpr std::size_t kMaxExifBytes = std::size_t{4} << 20;
// A thumbnail item is used when its long side is at least this multiple of
// the thumbnail's, as for a RAW file's previews.
constexpr std::uint32_t kSourceSideFactor = 2;
// libheif decodes the tiles of a grid picture (as cameras write them) on this
// many threads of its own.
constexpr int kDecodingThreads = 4;
// No encoder needs scans: the limit only completes the codec.
constexpr int kNoScans = 1;

const char* const kHeifFailed = "HEIFの読み取りに失敗しました: ";

struct ContextOwner {
    heif_context* p = heif_context_alloc();
    ~ContextOwner() {
        if (p != nullptr) heif_context_free(p);
    }
};
struct HandleOwner {
    heif_image_handle* p = nullptr;
    ~HandleOwner() {
        if (p != nullptr) heif_image_handle_release(p);
    }
};
struct ImageOwner {
    heif_image* p = nullptr;
    ~ImageOwner() {
        if (p != nullptr) heif_image_release(p);
    }
};
struct OptionsOwner {
    heif_decoding_options* p = heif_decoding_options_alloc();
    ~OptionsOwner() { heif_decoding_options_free(p); }
};
struct NclxOwner {
    heif_color_profile_nclx* p = nullptr;
    ~NclxOwner() {
        if (p != nullptr) heif_nclx_color_profile_free(p);
    }
};

std::string failure(const heif_error& e) {
    return std::string(kHeifFailed) + (e.message != nullptr && *e.message ? e.message : "unknown error");
}

void prepare_libheif() {
    static std::once_flag once;
    std::call_once(once, [] { heif_init(nullptr); });
}

// The file read (not copied: `file` outlives the context) and its primary image.
struct OpenFile {
    ContextOwner context;
    HandleOwner primary;
};

Status open_file(std::span<const std::uint8_t> file, OpenFile& out) {
    prepare_libheif();
    if (out.context.p == nullptr) return fail(std::string(kHeifFailed) + "out of memory");
    heif_context_set_maximum_image_size_limit(out.context.p, kMaxHeifSide);
    heif_context_set_max_decoding_threads(out.context.p, kDecodingThreads);
    heif_error e =
        heif_context_read_from_memory_without_copy(out.context.p, file.data(), file.size(), nullptr);
    if (e.code != heif_error_Ok) return fail(failure(e));
    e = heif_context_get_primary_image_handle(out.context.p, &out.primary.p);
    if (e.code != heif_error_Ok) return fail(failure(e));
    return {};
}

std::uint64_t area(std::uint32_t w, std::uint32_t h) {
    return std::uint64_t{w} * h;
}

// The primary image (or a thumbnail) decoded to interleaved RGB: 8 bits a
// sample, or 16 (little-endian) holding `bits`.
struct Decoded {
    ImageOwner image;
    const std::uint8_t* rows = nullptr;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int bits = 8;
    std::uint16_t transfer = 2;   // unspecified
    std::uint16_t primaries = 2;  // unspecified
};

// The colour information of the file's colr box, else of the HEVC stream's
// VUI. libheif hands the VUI's only with the picture as decoded (its RGB
// conversion drops it), so a deep picture without a colr box (as libheif's
// own encoder writes them) is decoded once more for it; cameras write the box.
bool read_nclx(const heif_color_profile_nclx* nclx, Decoded& out) {
    if (nclx == nullptr) return false;
    out.transfer = static_cast<std::uint16_t>(nclx->transfer_characteristics);
    out.primaries = static_cast<std::uint16_t>(nclx->color_primaries);
    return true;
}

Status read_colour(const heif_image_handle* handle, bool deep, const heif_decoding_options* options,
                   Decoded& out) {
    {
        NclxOwner nclx;
        if (heif_image_handle_get_nclx_color_profile(handle, &nclx.p).code == heif_error_Ok &&
            read_nclx(nclx.p, out))
            return {};
    }
    if (!deep) return {};
    ImageOwner native;
    heif_error e =
        heif_decode_image(handle, &native.p, heif_colorspace_undefined, heif_chroma_undefined, options);
    if (e.code != heif_error_Ok) return fail(failure(e));
    NclxOwner nclx;
    if (heif_image_get_nclx_color_profile(native.p, &nclx.p).code == heif_error_Ok) read_nclx(nclx.p, out);
    return {};
}

Status decode(const heif_image_handle* handle, Decoded& out) {
    const int w = heif_image_handle_get_width(handle);
    const int h = heif_image_handle_get_height(handle);
    const int coded_w = heif_image_handle_get_ispe_width(handle);
    const int coded_h = heif_image_handle_get_ispe_height(handle);
    if (w <= 0 || h <= 0) return fail(std::string(kHeifFailed) + "the picture has no size");
    const std::uint64_t pixels =
        std::max(area(w, h), coded_w > 0 && coded_h > 0 ? area(coded_w, coded_h) : 0);
    if (pixels > kMaxHeifPixels) {
        char text[128];
        std::snprintf(text, sizeof text, "HEIFが大きすぎます（%dx%d、上限 %llu 画素）", w, h,
                      static_cast<unsigned long long>(kMaxHeifPixels));
        return fail(text);
    }
    const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(handle);
    const bool deep = luma_bits > 8;
    OptionsOwner options;
    if (options.p == nullptr) return fail(std::string(kHeifFailed) + "out of memory");
    if (auto colour = read_colour(handle, deep, options.p, out); !colour) return colour;
    heif_error e =
        heif_decode_image(handle, &out.image.p, heif_colorspace_RGB,
                          deep ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, options.p);
    if (e.code != heif_error_Ok) return fail(failure(e));
    int stride = 0;
    out.rows = heif_image_get_plane_readonly(out.image.p, heif_channel_interleaved, &stride);
    const int iw = heif_image_get_width(out.image.p, heif_channel_interleaved);
    const int ih = heif_image_get_height(out.image.p, heif_channel_interleaved);
    out.bits = heif_image_get_bits_per_pixel_range(out.image.p, heif_channel_interleaved);
    const int sample_bytes = out.bits > 8 ? 2 : 1;
    if (out.rows == nullptr || iw <= 0 || ih <= 0 || stride < iw * 3 * sample_bytes || out.bits < 8 ||
        out.bits > 16 || area(iw, ih) > kMaxHeifPixels)
        return fail(std::string(kHeifFailed) + "libheif gave no usable RGB picture");
    out.width = static_cast<std::uint32_t>(iw);
    out.height = static_cast<std::uint32_t>(ih);
    out.stride = static_cast<std::size_t>(stride);
    return {};
}

// --- The forwarded JPEG -----------------------------------------------------

struct Encoder : LibjpegCodec {
    Encoder() : LibjpegCodec(kNoScans) {}
};

// Rows of 8-bit RGB straight from libheif's picture, or mapped into `strip`
// (kStripRows rows) from its deeper samples.
bool encode(Encoder& k, const Decoded& p, const SampleMap* map, unsigned char* strip) {
    if (setjmp(k.errors.jump)) return false;
    jpeg_create_compress(&k.encoder);
    k.encoder_made = true;
    jpeg_mem_dest(&k.encoder, &k.encoded, &k.encoded_size);
    k.encoder.image_width = p.width;
    k.encoder.image_height = p.height;
    k.encoder.input_components = 3;
    k.encoder.in_color_space = JCS_RGB;
    use_forward_settings(k.encoder);
    jpeg_start_compress(&k.encoder, TRUE);
    const std::size_t out_stride = std::size_t{p.width} * 3;
    while (k.encoder.next_scanline < p.height) {
        const JDIMENSION y0 = k.encoder.next_scanline;
        const JDIMENSION rows = std::min<JDIMENSION>(kStripRows, p.height - y0);
        JSAMPROW pointers[kStripRows];
        for (JDIMENSION r = 0; r < rows; ++r) {
            const std::uint8_t* row = p.rows + std::size_t{y0 + r} * p.stride;
            if (map == nullptr) {
                pointers[r] = const_cast<JSAMPROW>(row);
            } else {
                map->map_row(reinterpret_cast<const std::uint16_t*>(row), p.width, strip + r * out_stride);
                pointers[r] = strip + r * out_stride;
            }
        }
        jpeg_write_scanlines(&k.encoder, pointers, rows);
    }
    jpeg_finish_compress(&k.encoder);
    return true;
}

// The TIFF structure of the primary image's Exif item: the item starts with
// the offset of the TIFF header from the end of that field (ISO/IEC 23008-12
// A.2.1), usually 6 for the "Exif\0\0" a JPEG APP1 has.
std::vector<metadata::ExifField> shooting_fields(const heif_image_handle* primary) {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(primary, "Exif", &id, 1) < 1) return {};
    const std::size_t size = heif_image_handle_get_metadata_size(primary, id);
    if (size < 4 + 8 || size > kMaxExifBytes) return {};
    std::vector<std::uint8_t> item(size);
    if (heif_image_handle_get_metadata(primary, id, item.data()).code != heif_error_Ok) return {};
    const std::uint32_t offset =
        std::uint32_t{item[0]} << 24 | std::uint32_t{item[1]} << 16 | std::uint32_t{item[2]} << 8 | item[3];
    if (offset > size - 4 - 8) return {};
    return metadata::read_shooting_exif(std::span<const std::uint8_t>(item).subspan(4 + offset)).fields;
}

Result<PreviewJpeg> preview_of(std::span<const std::uint8_t> file) {
    OpenFile f;
    if (auto opened = open_file(file, f); !opened) return std::move(opened).error();
    Decoded picture;
    if (auto decoded = decode(f.primary.p, picture); !decoded) return std::move(decoded).error();
    std::unique_ptr<SampleMap> map;
    std::vector<unsigned char> strip;
    if (picture.bits > 8) {
        map = std::make_unique<SampleMap>(picture.bits, picture.transfer, picture.primaries);
        strip.resize(std::size_t{picture.width} * 3 * kStripRows);
    }
    Encoder k;
    if (!encode(k, picture, map.get(), strip.data()))
        return fail(std::string("HEIFのJPEGエンコード失敗: ") + k.errors.text);
    const std::span<const std::uint8_t> jpeg(k.encoded, k.encoded_size);
    return metadata::attach_shooting_exif(jpeg, picture.width, picture.height, shooting_fields(f.primary.p));
}

// --- The thumbnail ----------------------------------------------------------

// Same framing: the aspect ratios differ by less than 2 % (a thumbnail that
// lacks the primary image's rotation has its sides the other way round).
bool same_framing(std::uint32_t aw, std::uint32_t ah, std::uint32_t bw, std::uint32_t bh) {
    const std::uint64_t l = area(aw, bh) * 50;
    const std::uint64_t r = area(bw, ah) * 50;
    return (l > r ? l - r : r - l) <= area(aw, bh);
}

// The thumbnail item to decode instead of the primary image, or none.
Status pick_thumbnail(const heif_image_handle* primary, std::uint32_t max_side, HandleOwner& chosen) {
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    if (count <= 0) return {};
    std::vector<heif_item_id> ids(static_cast<std::size_t>(std::min(count, 16)));
    const int listed =
        heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), static_cast<int>(ids.size()));
    const auto pw = static_cast<std::uint32_t>(heif_image_handle_get_width(primary));
    const auto ph = static_cast<std::uint32_t>(heif_image_handle_get_height(primary));
    std::uint64_t best = area(pw, ph);
    for (int i = 0; i < listed; ++i) {
        HandleOwner thumb;
        if (heif_image_handle_get_thumbnail(primary, ids[static_cast<std::size_t>(i)], &thumb.p).code !=
            heif_error_Ok)
            continue;
        const int tw = heif_image_handle_get_width(thumb.p);
        const int th = heif_image_handle_get_height(thumb.p);
        if (tw <= 0 || th <= 0) continue;
        const auto w = static_cast<std::uint32_t>(tw), h = static_cast<std::uint32_t>(th);
        if (std::max(w, h) < max_side * kSourceSideFactor || !same_framing(w, h, pw, ph) ||
            area(w, h) >= best)
            continue;
        best = area(w, h);
        std::swap(chosen.p, thumb.p);
    }
    return {};
}

Result<PreviewJpeg> thumbnail_of(std::span<const std::uint8_t> file, std::uint32_t max_side) {
    if (max_side == 0) return fail("thumbnail size 0");
    OpenFile f;
    if (auto opened = open_file(file, f); !opened) return std::move(opened).error();
    HandleOwner thumb;
    if (auto picked = pick_thumbnail(f.primary.p, max_side, thumb); !picked) return std::move(picked).error();
    Decoded picture;
    if (auto decoded = decode(thumb.p != nullptr ? thumb.p : f.primary.p, picture); !decoded)
        return std::move(decoded).error();
    if (picture.bits == 8)
        return thumbnail_of_rgb(picture.rows, picture.stride, picture.width, picture.height, max_side);
    const SampleMap map(picture.bits, picture.transfer, picture.primaries);
    const std::size_t row_bytes = std::size_t{picture.width} * 3;
    std::vector<unsigned char> rgb(row_bytes * picture.height);
    for (std::uint32_t y = 0; y < picture.height; ++y)
        map.map_row(reinterpret_cast<const std::uint16_t*>(picture.rows + y * picture.stride), picture.width,
                    rgb.data() + y * row_bytes);
    return thumbnail_of_rgb(rgb.data(), row_bytes, picture.width, picture.height, max_side);
}

// libheif is C++ inside: what it throws (std::bad_alloc) ends here as a failure.
template <typename F>
Result<PreviewJpeg> guarded(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return fail(std::string(kHeifFailed) + e.what());
    } catch (...) {
        return fail(std::string(kHeifFailed) + "unknown failure");
    }
}

}  // namespace

bool is_heif_extension(std::string_view extension) {
    return extension == "hif" || extension == "heif" || extension == "heic";
}

Result<PreviewJpeg> heif_preview(std::span<const std::uint8_t> file) {
    return guarded([&] { return preview_of(file); });
}

Result<PreviewJpeg> heif_thumbnail(std::span<const std::uint8_t> file, std::uint32_t max_side) {
    return guarded([&] { return thumbnail_of(file, max_side); });
}

}  // namespace norvelle::jpeg_extractor
