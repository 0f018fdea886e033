/*
 * Turns libjpeg's callbacks into an exit by longjmp, and does the set-up, header reading and
 * clean-up for one decoder and encoder pair. The constructor points both at a shared error
 * manager; read_header then makes the decoder and attaches the scan limit. From there a fatal
 * error or one scan too many writes its reason to the shared text and jumps to the caller's
 * setjmp, and the destructor frees what the flags mark as made.
 */
#include "jpeg_extractor/libjpeg_codec.hpp"

#include <cstdio>
#include <cstdlib>

#include "jpeg_extractor/decode_limits.hpp"

namespace norvelle::jpeg_extractor {

namespace {

extern "C" void on_fatal_error(j_common_ptr cinfo) {
    // The cast holds because pub is the first member of LibjpegErrors, so both share one address.
    auto* errors = reinterpret_cast<LibjpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->text);
    std::longjmp(errors->jump, 1);
}

extern "C" void on_message(j_common_ptr) {}

extern "C" void on_progress(j_common_ptr cinfo) {
    if (!cinfo->is_decompressor) return;
    auto* limit = reinterpret_cast<ScanLimit*>(cinfo->progress);
    // With max_scans at 3, scan 3 still passes and scan 4 jumps.
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > limit->max_scans) {
        std::snprintf(limit->errors->text, sizeof limit->errors->text, "more than %d scans",
                      limit->max_scans);
        std::longjmp(limit->errors->jump, 1);
    }
}

}  // namespace

jpeg_error_mgr* use_errors(LibjpegErrors& errors) {
    jpeg_std_error(&errors.pub);
    // jpeg_std_error fills in the whole handler table, so the overrides must follow it.
    errors.pub.error_exit = on_fatal_error;
    errors.pub.output_message = on_message;
    return &errors.pub;
}

jpeg_progress_mgr* use_scan_limit(ScanLimit& limit, LibjpegErrors& errors, int max_scans) {
    limit.pub.progress_monitor = on_progress;
    limit.errors = &errors;
    limit.max_scans = max_scans;
    return &limit.pub;
}

void use_forward_settings(jpeg_compress_struct& e) {
    jpeg_set_defaults(&e);
    jpeg_set_colorspace(&e, e.input_components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
    jpeg_set_quality(&e, 90, TRUE);
    // jpeg_set_colorspace gives YCbCr luma 2x2 sampling, so the factors can be set to 1 only after
    // it.
    for (int c = 0; c < e.num_components; ++c) {
        e.comp_info[c].h_samp_factor = 1;
        e.comp_info[c].v_samp_factor = 1;
    }
    e.optimize_coding = FALSE;  // the standard Huffman tables
    e.arith_code = FALSE;
    e.dct_method = JDCT_ISLOW;
    e.write_JFIF_header = TRUE;
    e.JFIF_major_version = 1;
    e.JFIF_minor_version = 2;
    e.density_unit = 0;
    e.X_density = 1;
    e.Y_density = 1;
    e.write_Adobe_marker = FALSE;
}

LibjpegCodec::LibjpegCodec(int max_scans) {
    decoder.err = use_errors(errors);
    encoder.err = &errors.pub;
    use_scan_limit(scan_limit, errors, max_scans);
}

LibjpegCodec::~LibjpegCodec() {
    if (decoder_made) jpeg_destroy_decompress(&decoder);
    if (encoder_made) jpeg_destroy_compress(&encoder);
    std::free(encoded);
}

void LibjpegCodec::read_header(const unsigned char* data, unsigned long size, std::size_t max_memory) {
    if (!jpeg_within_decode_limits(std::span<const std::uint8_t>(data, size), errors.text,
                                   sizeof errors.text))
        std::longjmp(errors.jump, 1);
    jpeg_create_decompress(&decoder);
    decoder_made = true;
    // Creating the decoder zeroes the struct apart from err and client_data, so progress and the
    // memory cap must be set after it.
    decoder.progress = &scan_limit.pub;
    decoder.mem->max_memory_to_use = static_cast<long>(max_memory);
    jpeg_mem_src(&decoder, data, size);
    jpeg_read_header(&decoder, TRUE);
}

unsigned long long LibjpegCodec::output_bytes() const {
    // Widened before multiplying: 65500 x 65500 x 3 is 12870750000, beyond 32 bits.
    return static_cast<unsigned long long>(decoder.output_width) * decoder.output_height *
           static_cast<unsigned>(decoder.output_components);
}

}  // namespace norvelle::jpeg_extractor
