#pragma once
// Whether a received picture holds everything its own structure says it
// holds. A camera switched off in the middle of an upload may close its data
// connection in order, which in stream mode looks like the end of the file:
// what arrives is a head whose structure points past its end. Only that
// counts as cut; a structure damaged in any other way is not this check's
// business (the preview extraction says what it makes of it).
//
// What is checked, by the file's first bytes (the extension only decides for
// a file too short to show them):
//  - JPEG: the primary image's end marker lies inside the file, and so does
//    every image its MPF index (APP2 "MPF") names; bytes after those are
//    allowed (cameras append trailers).
//  - TIFF-based RAW (ARW, CR2, NEF, NRW, DNG, ORF, RW2, RWL, PEF...): every
//    IFD of the chain, their SubIFDs and Exif IFDs, every value stored
//    outside its entry, every strip, tile and JPEG stream they point to.
//  - ISO-BMFF (CR3, HEIF and their kin): every top-level box ends inside the
//    file, and so does every extent the meta box's iloc places in the file.
//  - RAF: the header's JPEG, CFA header and CFA extents.
//
// The file is read only where its structure points (a JPEG's entropy-coded
// data is scanned a window at a time), never held whole, and every offset is
// checked against the file's size before it is used.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvelle::jpeg_extractor {

// Bytes of structure (IFDs, value arrays, box headers, the iloc, the MPF
// index) one check may read; a file that needs more is taken as whole as far
// as it was read. A JPEG's scan of its image data does not count against it.
inline constexpr std::uint64_t kWholeCheckReadBudget = std::uint64_t{16} << 20;
// IFDs walked in one TIFF structure; boxes walked at one level of ISO-BMFF;
// extents taken from one iloc; images taken from one MPF index.
inline constexpr std::size_t kWholeCheckMaxIfds = 64;
inline constexpr std::size_t kWholeCheckMaxBoxes = 4096;
inline constexpr std::size_t kWholeCheckMaxExtents = std::size_t{1} << 20;
inline constexpr std::size_t kWholeCheckMaxMpfImages = 64;

// Reads of the file under check, each at the offset it names.
class RandomReader {
  public:
    virtual ~RandomReader() = default;
    virtual std::uint64_t size() const = 0;
    // Up to into.size() bytes from offset; fewer only at the end of the file.
    virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
};

// The same over bytes in memory.
class SpanReader final : public RandomReader {
  public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> into) override;

  private:
    std::span<const std::uint8_t> bytes_;
};

struct Wholeness {
    // What ends past the file's end, for the log; none when nothing does.
    std::optional<std::string> cut;
    bool whole() const { return !cut; }
};

// `extension` is the file's in ASCII lower case without the dot. Fails only
// when a read fails. Blocking: call it on a worker thread.
Result<Wholeness> check_whole(RandomReader& file, std::string_view extension);

}  // namespace norvelle::jpeg_extractor
