#include "app/lifecycle.hpp"

#include <system_error>

#include "app/service.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "history/transfer_history.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

// The history as the next run would open it; none when there is none yet,
// so that asking never creates one.
rt::Task<Result<std::shared_ptr<TransferHistory>>> open_idle_history(Core& core) {
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    co_return co_await core.blocking([&core, dir = *folder]() -> Result<std::shared_ptr<TransferHistory>> {
        std::error_code ec;
        if (!fs::exists(dir / kHistoryFileName, ec) && !fs::exists(dir / kHistoryJsonName, ec))
            return std::shared_ptr<TransferHistory>();
        return TransferHistory::load(dir, core.runtime().blocking_pool());
    });
}

// The history records the canonical path of every upload, so the folder is
// compared the same way (a folder not there yet stays as it is written).
fs::path receive_root(const std::string& folder) {
    std::error_code ec;
    const fs::path given = path_from_text(folder);
    fs::path real = fs::weakly_canonical(given, ec);
    return ec ? given.lexically_normal() : real;
}

}  // namespace

rt::Task<Result<std::size_t>> count_unsent(Core& core) {
    // A history is opened only while no intake runs (opening clears files a
    // cut-off save left behind), so starts and stops wait.
    auto service_guard = co_await hold_service_lock(core);
    std::shared_ptr<TransferHistory> history;
    fs::path root;
    std::string folder;
    {
        auto& st = core.state();
        auto guard = co_await st.lock.lock();
        history = st.run_history;
        root = st.run_root;
        folder = st.mode == IntakeMode::HotFolderMode ? st.hot_folder : st.dest_folder;
    }
    if (!history) {
        auto opened = co_await open_idle_history(core);
        if (!opened) co_return std::move(opened).error();
        if (!*opened) co_return std::size_t{0};
        history = std::move(*opened);
        root = co_await core.blocking([folder] { return receive_root(folder); });
    }
    auto unfinished = co_await core.blocking([&history, &root] { return history->unfinished_paths(root); });
    if (!unfinished) co_return std::move(unfinished).error();
    co_return unfinished->size();
}

rt::Task<void> remember_intake_running(Core& core, bool running) {
    auto saved = co_await core.blocking([&core, running]() -> Status {
        auto store = core.open_settings();
        if (!store) return std::move(store).error();
        return (*store)->set_and_save({{kIntakeRunningKey, running}});
    });
    if (!saved)
        log::get(log::kCommands)
            ->warn("could not note that the intake {}: {}", running ? "runs" : "stopped",
                   saved.error().message);
}

}  // namespace norvelle
