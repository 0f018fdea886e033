// ReadDirectoryChangesW on the root with the whole subtree: folders created
// later are watched without adding anything. A folder that arrives with files
// in it (moved or copied in as a whole) reports only itself, so its files are
// listed and reported as created, as they would be on Linux.
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <atomic>
#include <system_error>
#include <thread>

#include "platform/file_watcher.hpp"
#include "platform/files.hpp"
#include "platform/stored_names.hpp"

namespace norvelle::platform {
namespace fs = std::filesystem;
namespace {

constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                                FILE_NOTIFY_CHANGE_CREATION;
// 64 KiB is the most a watch on a network share can take; more is lost anyway
// when changes arrive faster, and the rescan finds those files.
constexpr DWORD kBufferSize = 64 * 1024;

class DirectoryChangesWatcher final : public FileWatcher {
  public:
    DirectoryChangesWatcher(fs::path root, win::Handle dir, win::Handle ready, win::Handle quit,
                            std::shared_ptr<WatchQueue> queue)
        : root_(std::move(root)),
          dir_(std::move(dir)),
          ready_(std::move(ready)),
          quit_(std::move(quit)),
          queue_(std::move(queue)),
          buffer_(new DWORD[kBufferSize / sizeof(DWORD)]) {}

    ~DirectoryChangesWatcher() override {
        ::SetEvent(quit_.get());
        if (thread_.joinable()) thread_.join();
    }

    // The first read is issued before watch() returns, so that nothing
    // changed after that moment can be missed.
    Status arm() {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = ready_.get();
        if (!::ReadDirectoryChangesW(dir_.get(), buffer_.get(), kBufferSize, TRUE, kNotifyFilter, nullptr,
                                     &overlapped_, nullptr))
            return fail(win::last_error_text());
        return {};
    }

    void start() {
        thread_ = std::thread([this] { run(); });
    }

  private:
    void run() {
        const HANDLE waits[2] = {quit_.get(), ready_.get()};
        for (;;) {
            const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0 + 1) break;
            DWORD bytes = 0;
            const bool ok = ::GetOverlappedResult(dir_.get(), &overlapped_, &bytes, FALSE);
            if (!ok && ::GetLastError() != ERROR_NOTIFY_ENUM_DIR)
                return;                           // the root is gone: nothing more comes
            if (ok && bytes > 0) deliver(bytes);  // none: the buffer overflowed, the rescan finds the files
            if (!arm()) return;
        }
        ::CancelIoEx(dir_.get(), &overlapped_);
        DWORD bytes = 0;
        ::GetOverlappedResult(dir_.get(), &overlapped_, &bytes, TRUE);  // the buffer stays ours until then
    }

    void deliver(DWORD bytes) {
        const auto* base = reinterpret_cast<const char*>(buffer_.get());
        for (DWORD offset = 0; offset < bytes;) {
            const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + offset);
            handle(info->Action, std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
            if (info->NextEntryOffset == 0) break;
            offset += info->NextEntryOffset;
        }
    }

    void handle(DWORD action, std::wstring_view name) {
        WatchEvent out;
        switch (action) {
            case FILE_ACTION_ADDED:
            case FILE_ACTION_RENAMED_NEW_NAME:
                out.kind = WatchEvent::Kind::Created;
                break;
            case FILE_ACTION_MODIFIED:
                out.kind = WatchEvent::Kind::Modified;
                break;
            default:
                out.kind = WatchEvent::Kind::Other;
                break;
        }
        // The name may be reported in another letter case or as its short
        // alias: the key of a file is its name as stored.
        const fs::path path = stored_path(root_, root_ / fs::path(std::wstring(name)));
        if (out.kind != WatchEvent::Kind::Other) {
            const EntryType type = entry_type(path);
            if (type == EntryType::Link) return;  // links are not taken
            if (type == EntryType::Folder) {
                if (out.kind == WatchEvent::Kind::Created) report_files_below(path);
                return;
            }
        }
        out.paths.push_back(path);
        (void)queue_->offer(std::move(out));  // a full queue drops it
    }

    void report_files_below(const fs::path& folder) {
        WatchEvent found{WatchEvent::Kind::Created, {}};
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end; it.increment(ec)) {
            const EntryType type = entry_type(it->path());
            if (type == EntryType::Link) {
                it.disable_recursion_pending();  // a linked folder is not walked into
                continue;
            }
            if (type == EntryType::File || type == EntryType::Other) found.paths.push_back(it->path());
        }
        if (!found.paths.empty()) (void)queue_->offer(std::move(found));
    }

    fs::path root_;
    win::Handle dir_;
    win::Handle ready_;
    win::Handle quit_;
    std::shared_ptr<WatchQueue> queue_;
    std::unique_ptr<DWORD[]> buffer_;  // DWORD-aligned, as the notifications must be
    OVERLAPPED overlapped_{};
    std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<FileWatcher>> FileWatcher::watch(const fs::path& root,
                                                        std::shared_ptr<WatchQueue> queue) {
    win::Handle dir(::CreateFileW(root.c_str(), FILE_LIST_DIRECTORY,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!dir) return fail(win::last_error_text());
    win::Handle ready(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    win::Handle quit(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!ready || !quit) return fail(win::last_error_text());
    auto watcher = std::make_unique<DirectoryChangesWatcher>(root, std::move(dir), std::move(ready),
                                                             std::move(quit), std::move(queue));
    if (auto armed = watcher->arm(); !armed) return std::move(armed).error();
    watcher->start();
    return std::unique_ptr<FileWatcher>(std::move(watcher));
}

}  // namespace norvelle::platform
