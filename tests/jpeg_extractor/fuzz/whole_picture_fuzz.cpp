// check_whole on any bytes, as each family: it never reads outside the file,
// answers the same whether reads come whole or three bytes at a time, and for
// a JPEG without an MPF index agrees with the in-memory end search.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz/quiet_logs.hpp"
#include "jpeg_extractor/jpeg_markers.hpp"
#include "jpeg_extractor/whole_picture.hpp"

namespace {

using namespace norvelle;
using namespace norvelle::jpeg_extractor;

class Pieces final : public RandomReader {
  public:
    explicit Pieces(std::span<const std::uint8_t> b) : b_(b) {}
    std::uint64_t size() const override { return b_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override {
        if (offset > b_.size()) __builtin_trap();  // a read outside the file
        const std::size_t n = std::min<std::size_t>({into.size(), 3, b_.size() - offset});
        std::memcpy(into.data(), b_.data() + offset, n);
        return n;
    }

  private:
    std::span<const std::uint8_t> b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    jpeg_fuzz::quiet_logs();
    const std::span<const std::uint8_t> bytes(data, size);
    // The first byte picks the extension, which decides only for short files.
    static constexpr std::string_view kExtensions[] = {"jpg", "nef", "cr3", "raf", "heic", "mov"};
    const std::string_view extension = kExtensions[size == 0 ? 0 : data[0] % std::size(kExtensions)];
    SpanReader whole(bytes);
    Pieces pieces(bytes);
    auto a = check_whole(whole, extension);
    auto b = check_whole(pieces, extension);
    if (!a || !b || a->whole() != b->whole()) __builtin_trap();
    const bool jpeg = size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
    const bool mpf =
        std::string_view(reinterpret_cast<const char*>(data), size).find(std::string_view("MPF\0", 4)) !=
        std::string_view::npos;
    if (jpeg && !mpf && a->whole() != find_jpeg_end(bytes, 0).found) __builtin_trap();
    return 0;
}
