#pragma once
// The bounded TIFF walker behind read_shooting_exif, and the finders that
// locate TIFF structures inside the containers the program reads. Internal to
// the module.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "jpeg_extractor/metadata/metadata.hpp"

namespace norvelle::jpeg_extractor::metadata::detail {

struct ReadFailure {
    std::string text;
};

// What the entries of a structure's IFD0 are: the primary image's own (with
// its Exif IFD behind the 0x8769 pointer), or Exif fields directly (a CR3
// keeps its Exif IFD as a TIFF structure of its own).
enum class TiffRole { PrimaryImage, ExifFields };

// Collects the kept fields and the orientation of one or more TIFF
// structures, first occurrence winning. Only the values of kept tags and of
// the orientation are ever copied, and none above 64 KiB.
class ShootingExifReader {
  public:
    // Walks IFD0, the chain after it (refused when it loops or holds more
    // than 8 IFDs, or when IFD0 does not lie whole inside `tiff`) and IFD0's
    // Exif IFD. Entries whose value lies outside `tiff` are skipped.
    std::optional<ReadFailure> read(std::span<const std::uint8_t> tiff, TiffRole role);
    ShootingExif take() { return std::move(result_); }

  private:
    ShootingExif result_;
    bool orientation_seen_ = false;
};

// The TIFF structures of a container, or the failure that kept them from
// being found. Both spans empty and no failure: the container holds no EXIF.
struct FoundExif {
    std::span<const std::uint8_t> primary;      // TiffRole::PrimaryImage
    std::span<const std::uint8_t> exif_fields;  // TiffRole::ExifFields
    std::optional<ReadFailure> failure;
};

// Tells the container by its first bytes: TIFF and the TIFF-based RAWs (with
// their own magic numbers too), JPEG, RAF, PNG, WebP and ISO media (CR3 and
// HEIF).
FoundExif find_exif(std::span<const std::uint8_t> file);

}  // namespace norvelle::jpeg_extractor::metadata::detail
