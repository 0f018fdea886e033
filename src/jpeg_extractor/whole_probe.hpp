#pragma once
// What the wholeness checks share: reads that count against the structure
// budget and keep the first failure, a window for scanning a stream, and the
// rule for an extent past the end. Internal to the module.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "jpeg_extractor/whole_picture.hpp"

namespace norvelle::jpeg_extractor::detail {

// A cut found: what ends where, and the file's size.
using Cut = std::optional<std::string>;

// The file as the checks read it. A read that fails, or that the budget no
// longer allows, answers false; the check then stops with what it has, and a
// failed read becomes the check's error.
class Probe {
  public:
    explicit Probe(RandomReader& file) : file_(file), size_(file.size()) {}
    std::uint64_t size() const { return size_; }

    // Exactly out.size() bytes at offset, inside the file.
    bool read(std::uint64_t offset, std::span<std::uint8_t> out) {
        if (offset > size_ || out.size() > size_ - offset) return false;
        if (out.size() > budget_) return false;
        budget_ -= out.size();
        return read_free(offset, out);
    }
    std::optional<std::vector<std::uint8_t>> read_vector(std::uint64_t offset, std::uint64_t length) {
        if (offset > size_ || length > size_ - offset || length > budget_) return std::nullopt;
        std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
        if (!read(offset, out)) return std::nullopt;
        return out;
    }
    // The same without counting against the budget (the JPEG scan's windows).
    bool read_free(std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            auto n = file_.read_at(offset + done, out.subspan(done));
            if (!n) {
                if (!error_) error_ = std::move(n).error();
                return false;
            }
            if (*n == 0) {
                if (!error_) error_ = Error("the file ended before its size while it was checked");
                return false;
            }
            done += *n;
        }
        return true;
    }
    const std::optional<Error>& error() const { return error_; }

  private:
    RandomReader& file_;
    std::uint64_t size_;
    std::uint64_t budget_ = kWholeCheckReadBudget;
    std::optional<Error> error_;
};

// Whether [offset, offset + length) runs past the end of a file of `size`
// bytes in a format whose offsets cannot reach beyond `limit` (4 GiB for
// 32-bit formats): an extent past the limit is damage no cut can make, and
// does not count.
inline bool past_end(std::uint64_t offset, std::uint64_t length, std::uint64_t size, std::uint64_t limit) {
    if (offset > limit || length > limit - offset) return false;
    return offset + length > size;
}
inline constexpr std::uint64_t k32BitLimit = std::uint64_t{1} << 32;

inline std::string ends_past(std::string_view what, std::uint64_t end, std::uint64_t size) {
    return fmt::format("{} ends at {}, past the end of the file ({} bytes)", what, end, size);
}

inline std::uint16_t get16(const std::uint8_t* p, bool big) {
    return big ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}
inline std::uint32_t get32(const std::uint8_t* p, bool big) {
    return big ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
               : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}
inline std::uint64_t get64(const std::uint8_t* p) {  // big-endian, as ISO-BMFF has it
    return std::uint64_t{get32(p, true)} << 32 | get32(p + 4, true);
}

Cut check_jpeg(Probe& probe);
Cut check_tiff(Probe& probe);
Cut check_isobmff(Probe& probe);
Cut check_raf(Probe& probe);

}  // namespace norvelle::jpeg_extractor::detail
