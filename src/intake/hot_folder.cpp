#include "intake/hot_folder.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "platform/files.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

// Supported files below root; symbolic links are neither followed nor taken.
// A folder that cannot be read, vanishes or fails half-way is skipped, and the
// walk goes on with the others.
std::vector<fs::path> walk_tree(const fs::path& root) {
    std::vector<fs::path> out;
    std::vector<fs::path> folders{root};
    while (!folders.empty()) {
        const fs::path folder = std::move(folders.back());
        folders.pop_back();
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Links are not followed: a link to a folder outside would bring
            // in pictures that are not the hot folder's, a loop would never end.
            const auto type = platform::entry_type(*it);
            if (type == platform::EntryType::Folder)
                folders.push_back(it->path());
            else if (type == platform::EntryType::File && is_supported_file(it->path()))
                out.push_back(it->path());
        }
    }
    return out;
}

}  // namespace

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

Result<std::vector<fs::path>> HotFolderSource::rescan(TransferHistory&, const fs::path& root) {
    return walk_tree(root);
}

std::string_view HotFolderSource::log_target() const {
    return log::kHotFolder;
}

}  // namespace norvelle
