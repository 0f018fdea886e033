/*
 * Brings up the folder-watching intake: it takes the service lock, opens the history, claims the
 * Running status, resolves the configured folder and starts the intake tasks on it. The task
 * handles, stop signal and wakeup then go into the shared state, whose own lock is held only for
 * short blocks and never across the disk work.
 */
#include "hot_folder.hpp"

#include <system_error>

#include <fmt/format.h>

#include "forwarder.hpp"
#include "ftp_server.hpp"
#include "log.hpp"
#include "upload_processing.hpp"

namespace norvelle {
namespace fs = std::filesystem;

rt::Task<Status> start_hot_folder(Core& core) {
    auto& state = core.state();
    auto service_guard = co_await hold_service_lock(core);
    auto history = co_await open_history(core);
    if (!history) co_return std::move(history).error();

    std::string configured;
    {
        auto guard = co_await state.lock.lock();
        // Check and claim share one hold of the state lock, so nobody else taking it can get in
        // between them.
        if (!state.intake_idle()) co_return fail(kAlreadyRunning);
        state.server_status = ServerStatus::Running;
        configured = state.hot_folder;
    }
    auto control = std::make_shared<ServiceControl>();
    auto wakeup = std::make_shared<rt::WakeupSignal>();

    auto root = co_await core.blocking([configured]() -> Result<fs::path> {
        std::error_code ec;
        fs::create_directories(fs::path(configured), ec);
        if (ec) return fail(fmt::format(kHotFolderStartFailed, "フォルダ作成失敗: " + ec.message()));
        log::get(log::kHotFolder)->info("Hot folder watching: {}", configured);
        // The folder is created first because canonical fails on a path that does not exist.
        auto canonical = fs::canonical(fs::path(configured), ec);
        if (ec) return fail(fmt::format(kHotFolderStartFailed, ec.message()));
        return canonical;
    });
    if (!root) {
        control->stop();
        // The status already says Running from the claim above, so a failure here has to replace
        // it.
        co_await set_server_status(core, ServerStatus::Error);
        co_return std::move(root).error();
    }

    auto tasks = start_intake_tasks(core, *root, control, wakeup, *history, nullptr);
    ServerStatus now;
    {
        auto guard = co_await state.lock.lock();
        state.hot_folder_task = tasks.processing;
        state.forward_task = tasks.forward;
        state.stop_signal = control;
        state.forward_wakeup = wakeup;
        // Read under the lock and announced after its release, so the event carries the status as
        // it stands then.
        now = state.server_status;
    }
    emit_server_status(core, now);
    co_return Status{};
}

}  // namespace norvelle
