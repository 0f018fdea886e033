#pragma once
// libjpeg's fatal errors and its scan count, turned into a longjmp back to
// the caller with the reason as text. The caller makes every libjpeg call in
// a function that does `if (setjmp(errors.jump)) return <failed>;` first and
// whose frame holds no object with a destructor.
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

}  // namespace norvelle::jpeg_extractor
