// attach_shooting_exif: the segment walk over an arbitrary target, with a
// Copyright whose length comes from the input so that the size limit is
// reached from both sides.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "jpeg_extractor/metadata/metadata.hpp"

namespace md = norvelle::jpeg_extractor::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t copyright_length = (std::size_t{data[0]} << 8 | data[1]) + data[2];
    std::vector<md::ExifField> fields = {
        {0x010F, md::ExifContext::Tiff, 0, {md::ExifType::Ascii, {'M', 'a', 'k', 'e', 0}}},
        {0x8298,
         md::ExifContext::Tiff,
         0,
         {md::ExifType::Ascii, std::vector<std::uint8_t>(copyright_length, 'c')}},
        {0x829A, md::ExifContext::Exif, 0, {md::ExifType::Rational, {0, 0, 0, 1, 0, 0, 0, 250}}},
        {0x9000, md::ExifContext::Exif, 0, {md::ExifType::Undefined, {'0', '2', '3', '1'}}},
    };
    const std::span<const std::uint8_t> target(data + 3, size - 3);
    auto result = md::attach_shooting_exif(target, 640, 480, fields);
    if (result) {
        const auto& out = result->data;
        const std::size_t app1 = 4 + (std::size_t{out[4]} << 8 | out[5]);
        // The new segment's length field must describe it exactly, and the
        // output can never grow by more than the new segment.
        if (out.size() < app1 || out.size() > target.size() + app1) __builtin_trap();
    }
    return 0;
}
