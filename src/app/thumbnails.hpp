#pragma once
// Where the page finds a thumbnail by its id. The log entries own the
// thumbnails; this index only sees them while some entry holds them, so it
// never keeps one alive and its size follows the logs'.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/thumbnail.hpp"

namespace norvelle {

class ThumbnailIndex {
  public:
    // `enabled` false: the program makes no thumbnails (make() gives none).
    explicit ThumbnailIndex(bool enabled = true) : enabled_(enabled) {}

    // A new, empty thumbnail of the picture, received below `root`, with the next id.
    ThumbnailRef make(std::filesystem::path picture, std::filesystem::path root = {});
    // The thumbnail while an entry holds it; null for an id no entry holds.
    ThumbnailRef find(std::uint64_t id) const;

  private:
    // Forgets the ids of thumbnails no entry holds any more; called as the
    // index grows, so it stays within twice the live count.
    void prune();

    const bool enabled_;
    mutable std::mutex mutex_;
    std::uint64_t next_id_ = 0;
    std::unordered_map<std::uint64_t, std::weak_ptr<Thumbnail>> by_id_;
    std::size_t prune_at_ = 1024;
};

// Thumbnails are made unless this variable is "off" (to measure what they cost).
inline constexpr const char* kThumbnailsVariable = "NORVELLE_THUMBNAILS";
bool thumbnails_enabled_by_environment();

}  // namespace norvelle
