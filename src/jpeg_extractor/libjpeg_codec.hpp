#pragma once
// libjpeg's fatal errors and its scan count, turned into a longjmp back to
// the caller with the reason as text, and a codec that releases what libjpeg
// made. The caller makes every libjpeg call in a function that does
// `if (setjmp(codec.errors.jump)) return <failed>;` first and whose frame
// holds no object with a destructor.
#include <csetjmp>
// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

namespace norvelle::jpeg_extractor {

struct LibjpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};

// Ends a decode of a stream with more scans than max_scans: progressive
// streams may hold any number, each costing a pass over the coefficients.
struct ScanLimit {
    jpeg_progress_mgr pub;
    LibjpegErrors* errors;
    int max_scans;
};

// The error manager to give a codec's `err`: fatal errors jump, warnings stay
// quiet (the picture is still usable).
jpeg_error_mgr* use_errors(LibjpegErrors& errors);
// The progress manager to give a decoder's `progress`.
jpeg_progress_mgr* use_scan_limit(ScanLimit& limit, LibjpegErrors& errors, int max_scans);

// The encoder settings of every forwarded JPEG: baseline, quality 90, no
// chroma subsampling, the standard Huffman tables, JFIF 1.02, no Adobe marker.
// Call once the picture's size, input_components and in_color_space are set.
// May jump.
void use_forward_settings(jpeg_compress_struct& encoder);

// A decoder and an encoder sharing one error manager and scan limit, and the
// encoder's output buffer (jpeg_mem_dest); the destructor releases what was made.
struct LibjpegCodec {
    LibjpegErrors errors{};
    ScanLimit scan_limit{};
    jpeg_decompress_struct decoder{};
    jpeg_compress_struct encoder{};
    bool decoder_made = false;
    bool encoder_made = false;
    unsigned char* encoded = nullptr;
    unsigned long encoded_size = 0;

    explicit LibjpegCodec(int max_scans);
    ~LibjpegCodec();
    LibjpegCodec(const LibjpegCodec&) = delete;
    LibjpegCodec& operator=(const LibjpegCodec&) = delete;

    // Refuses a stream beyond the decode limits (decode_limits.hpp) before
    // libjpeg sees it, then makes the decoder, allowing libjpeg at most
    // max_memory, and reads the stream's header. May jump: call it after
    // setjmp(errors.jump).
    void read_header(const unsigned char* data, unsigned long size, std::size_t max_memory);
    // The bytes the decoder's output takes at the output size set up so far.
    unsigned long long output_bytes() const;
};

}  // namespace norvelle::jpeg_extractor
