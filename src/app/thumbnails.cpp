/*
 * Numbers thumbnails and finds them by id through weak references, so a thumbnail lives only while
 * something else still holds it.
 */
#include "app/thumbnails.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace norvelle {

ThumbnailRef ThumbnailIndex::make(std::filesystem::path picture, std::filesystem::path root) {
    if (!enabled_) return nullptr;
    std::lock_guard lock(mutex_);
    auto made = std::make_shared<Thumbnail>(++next_id_, std::move(picture), std::move(root));
    by_id_.emplace(made->id(), made);
    if (by_id_.size() >= prune_at_) prune();
    return made;
}

ThumbnailRef ThumbnailIndex::find(std::uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = by_id_.find(id);
    // Null too when the id is known but its last holder has let go.
    return it == by_id_.end() ? nullptr : it->second.lock();
}

void ThumbnailIndex::prune() {
    std::erase_if(by_id_, [](const auto& entry) { return entry.second.expired(); });
    // Doubling keeps sweeps rare: with 3000 survivors the next one waits for 6000 entries.
    prune_at_ = std::max<std::size_t>(1024, 2 * by_id_.size());
}

bool thumbnails_enabled_by_environment() {
    const char* value = std::getenv(kThumbnailsVariable);
    // Only the exact text off disables; an empty value does not.
    return value == nullptr || std::string_view(value) != "off";
}

}  // namespace norvelle
