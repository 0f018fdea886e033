// read_shooting_exif over any bytes: the container finders, the IFD chain
// and the bounded TIFF walker, the tag filter.
#include <cstddef>
#include <cstdint>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/metadata/metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    norvelle::jpeg_fuzz::quiet_logs();
    const auto exif =
        norvelle::jpeg_extractor::metadata::read_shooting_exif(std::span<const std::uint8_t>(data, size));
    if (exif.orientation && (*exif.orientation < 1 || *exif.orientation > 8)) __builtin_trap();
    for (const auto& f : exif.fields) {
        if (f.ifd != 0 || !norvelle::jpeg_extractor::metadata::is_kept_tag(f.context, f.tag))
            __builtin_trap();
        // Whole elements only, and never a value above 64 KiB.
        const std::size_t unit = norvelle::jpeg_extractor::metadata::element_size(f.value.type);
        if (unit == 0 || f.value.bytes.size() % unit != 0 || f.value.bytes.size() > 64 * 1024)
            __builtin_trap();
    }
    return 0;
}
