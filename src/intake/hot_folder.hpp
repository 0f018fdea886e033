#pragma once
// The hot folder intake: instead of running the FTP server, the program watches
// a folder tree, and every picture created or changed there takes the same road
// as an FTP upload once it has stopped changing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "intake/known_tree.hpp"
#include "intake/processing.hpp"
#include "platform/file_watcher.hpp"

namespace norvelle {

inline constexpr const char* kHotFolderStartFailed = "ホットフォルダ起動失敗: {}";
// A file is taken once it has kept its size and time this long, so a copy in
// progress is not read half-way.
inline constexpr std::chrono::milliseconds kHotFolderSettle{10'000};
// Every this many rescans one lists every folder again and re-reads every
// file's stamp; the others list only folders whose time moved. With a rescan
// every 5 s that is every 45 s: a file rewritten in place (its folder's time
// stays) that the watcher missed is taken within a minute, settling included.
inline constexpr int kRescansPerFullRescan = 9;

// The configured folder, created with its parents, as a canonical path.
Result<std::filesystem::path> prepare_hot_folder(const std::string& configured);

// The processing task's source in hot folder mode: the watcher's events, and on
// a rescan the supported files below the root that are not known processed,
// with the history's unfinished records below it (see KnownTree for what a
// rescan looks at).
class HotFolderSource final : public PictureSource {
  public:
    explicit HotFolderSource(std::filesystem::path root, std::chrono::milliseconds settle = kHotFolderSettle,
                             int rescans_per_full = kRescansPerFullRescan)
        : root_(std::move(root)), settle_(settle), rescans_per_full_(std::max(rescans_per_full, 1)) {}
    rt::Task<Status> open(rt::asio::thread_pool& pool) override;
    rt::WakeupSignal& arrivals() override { return events_->sent_signal(); }
    void take_arrivals(std::vector<std::filesystem::path>& into) override;
    Result<std::vector<std::filesystem::path>> rescan(TransferHistory& history,
                                                      const std::filesystem::path& root) override;
    bool ready(const platform::FileStamp& stamp,
               std::chrono::steady_clock::duration unchanged_for) const override {
        return stamp.size != 0 && unchanged_for >= settle_;
    }
    bool confirmed_by_upload() const override { return false; }
    std::string_view log_target() const override;

    // What the rescans did so far, as of the last one that ended.
    KnownTreeCounts rescan_counts() const;

  private:
    std::filesystem::path root_;
    std::chrono::milliseconds settle_;
    int rescans_per_full_;
    // Used by one rescan at a time (the processing task waits for each).
    std::unique_ptr<KnownTree> known_;
    mutable std::mutex counts_mutex_;
    KnownTreeCounts counts_;
    std::shared_ptr<platform::WatchQueue> events_;
    std::unique_ptr<platform::FileWatcher> watcher_;
};

}  // namespace norvelle
