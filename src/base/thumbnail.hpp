#pragma once
// A picture's thumbnail as the logs show it. It is made once, on a worker,
// after the picture's first log entry appears; every entry that shows the
// picture (its receive entry, each of its forward entries, the forward job in
// between) holds the same one, and it is gone with the last of them, so the
// thumbnails in memory are those of the entries the logs hold.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace norvelle {

class Thumbnail {
  public:
    using Jpeg = std::shared_ptr<const std::vector<std::uint8_t>>;

    Thumbnail(std::uint64_t id, std::filesystem::path picture, std::filesystem::path root = {})
        : id_(id), picture_(std::move(picture)), root_(std::move(root)) {}

    std::uint64_t id() const { return id_; }
    // The received file it shows.
    const std::filesystem::path& picture() const { return picture_; }
    // The folder it was received below (the run's destination or hot folder);
    // empty when not known.
    const std::filesystem::path& root() const { return root_; }

    void set(std::vector<std::uint8_t> jpeg) {
        auto made = std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg));
        std::lock_guard lock(mutex_);
        jpeg_ = std::move(made);
    }
    // Null until made (and for ever when it could not be).
    Jpeg jpeg() const {
        std::lock_guard lock(mutex_);
        return jpeg_;
    }
    bool ready() const { return jpeg() != nullptr; }

  private:
    const std::uint64_t id_;
    const std::filesystem::path picture_;
    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    Jpeg jpeg_;
};

using ThumbnailRef = std::shared_ptr<Thumbnail>;

}  // namespace norvelle
