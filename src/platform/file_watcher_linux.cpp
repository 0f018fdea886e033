// inotify: one watch per folder, added for new folders as they appear.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/file_watcher.hpp"

namespace norvelle::platform {
namespace fs = std::filesystem;
namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail on anything but a real folder, even if
// the name was swapped after it was looked at.
constexpr std::uint32_t kFolderMask =
    IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Owns both descriptors and the thread. The folder map has no lock: the thread calling watch()
// fills it before start(), and afterwards only run() and what it calls touch it.
class InotifyWatcher final : public FileWatcher {
  public:
    InotifyWatcher(int inotify, int wake, std::shared_ptr<WatchQueue> queue)
        : inotify_(inotify), wake_(wake), queue_(std::move(queue)) {}

    // The write makes the eventfd readable, which wakes poll and ends run(). The join must come
    // before the closes, or the thread could use a closed descriptor. Without start() there is no
    // thread to join.
    ~InotifyWatcher() override {
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(inotify_);
        ::close(wake_);
    }

    // Adds a watch on folder and every folder below it (links not followed).
    // New files found in a freshly watched folder are reported as created: they
    // may have arrived before the watch existed.
    Status add_tree(const fs::path& folder, bool report_files) {
        // The watch is set before the folder is listed, so a file arriving in between is caught by
        // one or the other, perhaps by both; listing first could lose it.
        const int wd = ::inotify_add_watch(inotify_, folder.c_str(), kFolderMask);
        if (wd < 0) return fail(std::strerror(errno));
        // inotify returns the same number for a folder it already watches, so a folder renamed
        // within the tree gets its new path here.
        folders_[wd] = folder;
        std::error_code ec;
        WatchEvent found{WatchEvent::Kind::Created, {}};
        for (fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code type_error;
            const auto status = it->symlink_status(type_error);
            if (type_error || fs::is_symlink(status)) continue;
            // A subfolder that cannot be watched does not stop the walk; only a failure on the
            // topmost folder reaches the caller.
            if (fs::is_directory(status))
                (void)add_tree(it->path(), report_files);
            else if (report_files && fs::is_regular_file(status))
                found.paths.push_back(it->path());
        }
        // Each folder sends its own files as one event, so a full queue drops that whole batch.
        if (!found.paths.empty()) (void)queue_->offer(std::move(found));
        return {};
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

  private:
    void run() {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Checked before inotify is read, so shutdown does not wait for pending events to be
            // handled.
            if (fds[1].revents) return;
            const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
            if (n <= 0) {
                // The descriptor is non-blocking, so EAGAIN only means nothing is left to read;
                // poll then waits again.
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                return;
            }
            for (ssize_t offset = 0; offset < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + offset);
                // Records vary in length: the 16-byte header is followed by ev->len bytes of
                // padded name, so a name padded to 16 bytes moves the offset by 32.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                handle(*ev);
            }
        }
    }

    void handle(const inotify_event& ev) {
        // The kernel sends this once a watch is gone, for example after its folder was deleted;
        // its number must no longer lead to a path.
        if (ev.mask & IN_IGNORED) {
            folders_.erase(ev.wd);
            return;
        }
        auto folder = folders_.find(ev.wd);
        // An event without a name concerns the watched folder itself, and an overflow of the
        // kernel's queue carries the number -1, which is not in the map.
        if (folder == folders_.end() || ev.len == 0) return;
        const fs::path path = folder->second / ev.name;
        if (ev.mask & IN_ISDIR) {
            if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) (void)add_tree(path, true);
            }
            return;
        }
        WatchEvent out;
        out.kind = (ev.mask & (IN_CREATE | IN_MOVED_TO))      ? WatchEvent::Kind::Created
                   : (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) ? WatchEvent::Kind::Modified
                                                              : WatchEvent::Kind::Other;
        if (out.kind == WatchEvent::Kind::Created) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return;  // links are not taken
        }
        out.paths.push_back(path);
        (void)queue_->offer(std::move(out));  // a full queue drops it
    }

    int inotify_;
    int wake_;
    std::shared_ptr<WatchQueue> queue_;
    std::unordered_map<int, fs::path> folders_;  // used by the constructor, then only by the thread
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::watch(const fs::path& root,
                                                        std::shared_ptr<WatchQueue> queue) {
    const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify < 0) return fail(std::strerror(errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC);
    if (wake < 0) {
        // Saved because close may overwrite errno.
        const int err = errno;
        ::close(inotify);
        return fail(std::strerror(err));
    }
    // From here the watcher owns both descriptors, so a failing add_tree closes them through the
    // destructor.
    auto watcher = std::make_unique<InotifyWatcher>(inotify, wake, std::move(queue));
    if (auto added = watcher->add_tree(root, false); !added) return std::move(added).error();
    watcher->start();
    return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace norvelle::platform
