// extract_preview on the RAW path: the candidate scan, the header walk, the
// end search, EXIF from both the file and the chosen preview, orientation.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/extract_preview.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvelle::jpeg_fuzz::quiet_logs();
    auto result = norvelle::jpeg_extractor::extract_preview(std::span<const std::uint8_t>(data, size), "cr2");
    if (result && (result->data.size() < 4 || result->data[0] != 0xFF || result->data[1] != 0xD8))
        __builtin_trap();
    return 0;
}
