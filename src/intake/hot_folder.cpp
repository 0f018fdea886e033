#include "intake/hot_folder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"

namespace norvelle {
namespace fs = std::filesystem;

Result<fs::path> prepare_hot_folder(const std::string& configured) {
    std::error_code ec;
    fs::create_directories(path_from_text(configured), ec);
    if (ec) return fail(fmt::format(kHotFolderStartFailed, "フォルダ作成失敗: " + ec.message()));
    log::get(log::kHotFolder)->info("Hot folder watching: {}", configured);
    auto canonical = fs::canonical(path_from_text(configured), ec);
    if (ec) return fail(fmt::format(kHotFolderStartFailed, ec.message()));
    return canonical;
}

rt::Task<Status> HotFolderSource::open(rt::asio::thread_pool& pool) {
    events_ = std::make_shared<platform::WatchQueue>(co_await rt::asio::this_coro::executor,
                                                     platform::kWatchQueueSize);
    auto watcher = co_await rt::run_blocking(
        pool, [root = root_, q = events_] { return platform::FileWatcher::watch(root, q); });
    if (!watcher) co_return std::move(watcher).error();
    watcher_ = std::move(*watcher);
    co_return Status{};
}

void HotFolderSource::take_arrivals(std::vector<fs::path>& into) {
    while (auto e = events_->try_receive()) {
        if (e->kind == platform::WatchEvent::Kind::Other) continue;
        for (const auto& p : e->paths)
            if (is_supported_file(p)) into.push_back(p);
    }
}

Result<std::vector<fs::path>> HotFolderSource::rescan(TransferHistory& history, const fs::path& root) {
    // Asked once a pass: what the last run confirmed and did not finish, and
    // whether the history still works at all (an error ends the service).
    auto unfinished = history.unfinished_paths(root);
    if (!unfinished) return std::move(unfinished).error();
    if (!known_ || known_->root() != root) known_ = std::make_unique<KnownTree>(root);
    const bool full = known_->counts().passes % static_cast<std::uint64_t>(rescans_per_full_) == 0;
    std::vector<fs::path> open;
    known_->pass(full, history, open);
    {
        std::lock_guard lock(counts_mutex_);
        counts_ = known_->counts();
    }
    open.insert(open.end(), std::make_move_iterator(unfinished->begin()),
                std::make_move_iterator(unfinished->end()));
    return open;
}

KnownTreeCounts HotFolderSource::rescan_counts() const {
    std::lock_guard lock(counts_mutex_);
    return counts_;
}

std::string_view HotFolderSource::log_target() const {
    return log::kHotFolder;
}

}  // namespace norvelle
