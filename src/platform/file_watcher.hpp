#pragma once
// A recursive watch on a folder tree: creations and changes of files anywhere
// below it, including folders created later. Notifications go into a bounded
// queue without waiting; when it is full they are dropped (a rescan finds the
// files anyway). Symbolic links are neither followed nor reported.
#include <filesystem>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "runtime/channel.hpp"

namespace norvelle::platform {

struct WatchEvent {
    enum class Kind { Created, Modified, Other };
    Kind kind = Kind::Other;
    std::vector<std::filesystem::path> paths;
};

using WatchQueue = rt::BoundedChannel<WatchEvent>;
inline constexpr std::size_t kWatchQueueSize = 256;

class FileWatcher {
  public:
    virtual ~FileWatcher() = default;
    // Starts watching root and everything below it; events go to queue.
    static Result<std::unique_ptr<FileWatcher>> watch(const std::filesystem::path& root,
                                                      std::shared_ptr<WatchQueue> queue);
};

}  // namespace norvelle::platform
