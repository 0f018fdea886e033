#include "app/service.hpp"

#include <fmt/format.h>

#include <boost/asio/detached.hpp>
#include <system_error>
#include <utility>

#include "app/cameras.hpp"
#include "app/ftps.hpp"
#include "app/lifecycle.hpp"
#include "base/error_advice.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "intake/ftp_intake.hpp"
#include "intake/hot_folder.hpp"
#include "intake/processing.hpp"
#include "platform/local_time.hpp"

namespace norvelle {
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ status and logs

void emit_server_status(Core& core, ServerStatus status) {
    core.host().emit("server-status-changed", std::string(to_text(status)));
}

// Stores the status, then tells the page.
rt::Task<void> set_server_status(Core& core, ServerStatus status) {
    {
        auto guard = co_await core.state().lock.lock();
        core.state().server_status = status;
    }
    // Sent after the state lock is released, with the value just stored rather than a fresh read
    // of the state.
    emit_server_status(core, status);
}

// Gives the entry the next id of its log and the time now, keeps it with the
// newest entries of that log, and shows it to the page.
template <class Entry>
rt::Task<void> append_log(Core& core, std::deque<Entry> AppState::*logs, std::uint64_t AppState::*next_id,
                          Entry entry, const char* event) {
    {
        auto& st = core.state();
        auto guard = co_await st.lock.lock();
        // The id and timestamp that the caller put in the entry are overwritten here, so callers
        // pass 0 and an empty string. With the counter at 7 the entry gets id 8 and the counter
        // stays at 8. Doing this under the same lock as the push keeps the ids in the order of the
        // log.
        entry.id = ++(st.*next_id);
        entry.timestamp = platform::rfc3339_local_now();
        // The log takes a copy, since the entry is still needed for the event once the lock is
        // gone.
        push_bounded(st.*logs, entry);
    }
    core.host().emit(event, to_json(entry));
}

// What the tasks of a run read and write of the program: the settings as they
// stand, the two logs (the newest 500 entries kept, each shown to the page),
// and the service status when the run cannot go on.
class ServiceHost final : public ProcessingHost {
  public:
    // `root`: the folder the run receives below, which the thumbnails remember.
    ServiceHost(Core& core, fs::path root) : core_(core), root_(std::move(root)) {}

    rt::Task<ForwardSettings> forward_settings() override {
        // The endpoint and the switch are read under one lock, so they belong to the same moment.
        // A task that asks again sees settings changed during the run.
        auto& st = core_.state();
        auto guard = co_await st.lock.lock();
        co_return ForwardSettings{forward_endpoint(st), st.forward_enabled};
    }

    rt::Task<bool> forward_enabled() override {
        auto guard = co_await core_.state().lock.lock();
        co_return core_.state().forward_enabled;
    }

    rt::Task<void> add_forward_log(ForwardLogEntry entry) override {
        co_await norvelle::add_forward_log(core_, std::move(entry));
    }

    rt::Task<void> add_receive_log(std::string filename, std::uint64_t size_bytes,
                                   ThumbnailRef thumbnail) override {
        TransferLogEntry entry{0, std::move(filename), size_bytes, "", "completed"};
        entry.thumbnail = std::move(thumbnail);
        co_await append_log(core_, &AppState::transfer_logs, &AppState::next_transfer_log_id,
                            std::move(entry), "transfer-log-added");
    }

    rt::Task<void> add_unforwarded_receive_log(std::string filename, std::uint64_t size_bytes,
                                               std::string reason) override {
        TransferLogEntry entry{0,  std::move(filename), size_bytes, "", "not_forwarded",
                               "", std::move(reason)};
        co_await append_log(core_, &AppState::transfer_logs, &AppState::next_transfer_log_id,
                            std::move(entry), "transfer-log-added");
    }

    void note_picture(const PictureNote& note) override { core_.run_summary().note(note); }

    ThumbnailRef new_thumbnail(const fs::path& picture) override {
        return core_.thumbnails().make(picture, root_);
    }

    rt::Task<void> thumbnail_made(ThumbnailRef thumbnail) override {
        core_.host().emit("thumbnail-ready", Json{{"thumbnail_id", thumbnail->id()}});
        co_return;
    }

    // Logs the failure, sets the status to error and tells the page; tasks keep running.
    rt::Task<void> report_error(std::string message) override {
        log::get(log::kFtpServer)->error("{}", message);
        co_await set_server_status(core_, ServerStatus::Error);
    }

  private:
    Core& core_;
    const fs::path root_;
};

// ------------------------------------------------------------ one run

// Opens the transfer history of a new run from the app data folder.
rt::Task<Result<std::shared_ptr<TransferHistory>>> open_history(Core& core) {
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    co_return co_await core.blocking(
        [&core, dir = *folder] { return TransferHistory::load(dir, core.runtime().blocking_pool()); });
}

// Keeps the host alive for as long as the task that uses it runs.
rt::Task<void> with_host([[maybe_unused]] std::shared_ptr<ServiceHost> host, rt::Task<void> work) {
    // The work refers to the host by plain reference, so the shared pointer in this coroutine's
    // frame is what keeps it valid. Both tasks of a run hold one, and the host goes away with the
    // later of them.
    co_await std::move(work);
}

// What start_run_tasks hands back for the caller to store in AppState: the two handles for
// stop_service to wait on, and the signal for retry_forward_now.
struct RunTasks {
    rt::TaskHandle processing;
    rt::TaskHandle forward;
    std::shared_ptr<rt::WakeupSignal> wakeup;
};

// The processing task on the source and the forward worker, joined by a new forward queue.
RunTasks start_run_tasks(Core& core, const fs::path& root, std::shared_ptr<PictureSource> source,
                         std::shared_ptr<TransferHistory> history, std::shared_ptr<ServiceControl> control) {
    core.run_summary().start_run();
    auto host = std::make_shared<ServiceHost>(core, root);
    auto& pool = core.runtime().blocking_pool();
    auto queue = std::make_shared<ForwardQueue>(core.runtime().executor(), kForwardQueueSize);
    auto wakeup = std::make_shared<rt::WakeupSignal>();
    const char* name = source->confirmed_by_upload() ? "upload processing" : "hot folder";
    auto processing = rt::TaskHandle::spawn(
        core.runtime().executor(),
        with_host(host,
                  run_processing(Processing{*host, pool, std::move(source), root, queue, control, history})),
        name);
    auto forward = rt::TaskHandle::spawn(
        core.runtime().executor(),
        with_host(host, run_forward_worker(ForwardWorker{*host, pool, wakeup, control, history, queue})),
        "forward worker");
    return RunTasks{std::move(processing), std::move(forward), std::move(wakeup)};
}

ftpd::TlsMode to_engine(FtpsMode mode) {
    switch (mode) {
        case FtpsMode::Allowed:
            return ftpd::TlsMode::Allowed;
        case FtpsMode::Required:
            return ftpd::TlsMode::Required;
        case FtpsMode::Off:
            break;
    }
    // Off lands here, and so would a value outside the enum.
    return ftpd::TlsMode::Off;
}

// The TLS settings with the computer's server certificates, RSA and ECDSA,
// signed anew when the computer has a name or an address they lack (its
// root is made at the first start with FTPS on); the page learns the root's
// fingerprint from get_status, and from ftps-certificate-replaced when a
// damaged root or server certificate was replaced.
rt::Task<Result<std::shared_ptr<const tls::Config>>> service_tls(Core& core) {
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    auto certificates =
        co_await core.blocking([dir = *folder] { return load_or_make_certificates(dir, computer_names()); });
    if (!certificates) co_return fail(fmt::format(kCertificateFailed, certificates.error().message));
    {
        auto guard = co_await core.state().lock.lock();
        core.state().certificate_fingerprint = certificates->fingerprint;
    }
    // A damaged file was replaced: cameras meet a certificate they never
    // trusted, and the photographer must hear why from the page.
    if (certificates->root_replaced || certificates->server_replaced)
        core.host().emit("ftps-certificate-replaced", Json{{"fingerprint", certificates->fingerprint},
                                                           {"root_replaced", certificates->root_replaced}});
    auto config = tls::Config::server(certificates->servers);
    if (!config) co_return fail(fmt::format(kCertificateFailed, config.error().message));
    co_return std::shared_ptr<const tls::Config>(std::move(*config));
}

// Reads the FTP settings and marks the service running; a user name with a
// password that could not be read at start-up must not quietly open the
// service to everyone, so that password is read again, or the start refused.
rt::Task<Result<FtpIntakeSettings>> claim_for_ftp(Core& core) {
    auto& state = core.state();
    FtpIntakeSettings settings;
    bool reread_password;
    {
        auto guard = co_await state.lock.lock();
        if (!state.intake_idle()) co_return fail(kAlreadyRunning);
        // Check and claim happen under one lock. From here a failure has to put another status in
        // place of Running, which each error path below and in start_server does.
        state.server_status = ServerStatus::Running;
        settings = FtpIntakeSettings{state.dest_folder, state.port, state.ftp_username, state.ftp_password};
        settings.tls_mode = to_engine(state.ftps_mode);
        // All three conditions must hold. A user name with an empty password that was read
        // properly is taken as it stands, and without a user name an unread password does not
        // matter.
        reread_password =
            state.ftp_password_unread && !settings.username.empty() && settings.password.empty();
    }
    if (!reread_password) co_return settings;
    // The state lock is not held during the read, so status and log updates need not wait for the
    // credential store.
    auto loaded = co_await core.blocking([&core] { return load_ftp_password(core.credentials()); });
    auto guard = co_await state.lock.lock();
    if (!loaded) {
        state.server_status = ServerStatus::Stopped;
        co_return fail("パスワード読み込み失敗: " + loaded.error().message);
    }
    // The run's own copy and the state both get the password, and clearing the flag spares the
    // next start another read.
    settings.password = *loaded;
    state.ftp_password = *loaded;
    state.ftp_password_unread = false;
    co_return settings;
}

// The destination as the FTP start finds it: refused when it would serve a
// whole disk or the home folder (a settings file may name one), and made
// when it is the default one and not there yet. A destination the user chose
// is never made here: a missing one may be a card or a disk not plugged in.
rt::Task<Status> prepare_destination(Core& core, const std::string& dest) {
    co_return co_await core.blocking([dest]() -> Status {
        if (auto refused = destination_refusal(dest); !refused.empty()) return fail(std::move(refused));
        if (dest != default_destination_folder()) return {};
        std::error_code ec;
        fs::create_directories(path_from_text(dest), ec);
        if (ec) return fail(ec, "フォルダ作成失敗: " + ec.message());
        return {};
    });
}

// The history of a new run, opened only when neither intake runs: opening it
// clears leftover files of the history's name. The caller holds the service lock.
rt::Task<Result<std::shared_ptr<TransferHistory>>> history_for_new_run(Core& core) {
    {
        auto guard = co_await core.state().lock.lock();
        // Refuses before any file is touched. The state lock is released again before the history
        // opens, but the service lock held by the caller keeps another start from slipping in
        // between.
        if (!core.state().intake_idle()) co_return fail(kAlreadyRunning);
    }
    co_return co_await open_history(core);
}

// Which thumbnail the entry shows (the page loads thumbnail/<id>.jpg) and
// whether it can be loaded yet; a thumbnail made later is announced by
// thumbnail-ready.
void add_thumbnail(Json& out, const ThumbnailRef& thumbnail) {
    out["thumbnail_id"] = thumbnail ? Json(thumbnail->id()) : Json(nullptr);
    out["thumbnail_ready"] = thumbnail && thumbnail->ready();
}

}  // namespace

// Waits for the lock that serialises starts and stops and holds it.
rt::Task<rt::AsyncMutex::Guard> hold_service_lock(Core& core) {
    std::shared_ptr<rt::AsyncMutex> service_lock;
    {
        // The state lock covers only the copying of the pointer. Waiting for the service lock
        // while holding it would deadlock: the start or stop that owns the service lock needs the
        // state lock to finish.
        auto guard = co_await core.state().lock.lock();
        service_lock = core.state().service_lock;  // never replaced, so the guard may outlive this copy
    }
    co_return co_await service_lock->lock();
}

Json to_json(const TransferLogEntry& e) {
    Json out = Json::object();  // keys in sorted order
    if (e.status == "problem") out["address"] = e.address;
    out["filename"] = e.filename;
    out["id"] = e.id;
    if (e.status == "problem" || e.status == "not_forwarded") out["message"] = e.message;
    out["size_bytes"] = e.size_bytes;
    out["status"] = e.status;
    add_thumbnail(out, e.thumbnail);
    out["timestamp"] = e.timestamp;
    return out;
}

Json to_json(const ForwardLogEntry& e) {
    Json out = Json::object();  // keys in sorted order
    out["dest_filename"] = e.dest_filename;
    out["id"] = e.id;
    out["message"] = e.message ? Json(*e.message) : Json(nullptr);
    out["size_bytes"] = e.size_bytes;
    out["source_filename"] = e.source_filename;
    out["status"] = std::string(to_text(e.status));
    add_thumbnail(out, e.thumbnail);
    out["timestamp"] = e.timestamp;
    return out;
}

rt::Task<Status> keep_station_certificate(Core& core, std::string station, std::string fingerprint) {
    auto saved = co_await core.blocking([&core, &station, &fingerprint]() -> Status {
        auto store = core.open_settings();
        if (!store) return std::move(store).error();
        // Both values go into one save, so the file cannot end up with a new station beside an old
        // fingerprint.
        return (*store)->set_and_save(
            {{"forward_tls_station", station}, {"forward_tls_fingerprint", fingerprint}});
    });
    // The state changes only after the save succeeded; on failure it keeps the previous pair, as
    // the settings store does.
    if (!saved) co_return saved;
    auto guard = co_await core.state().lock.lock();
    core.state().forward_tls_station = std::move(station);
    core.state().forward_tls_fingerprint = std::move(fingerprint);
    co_return Status{};
}

rt::Task<void> add_forward_log(Core& core, ForwardLogEntry entry) {
    co_await append_log(core, &AppState::forward_logs, &AppState::next_forward_log_id, std::move(entry),
                        "forward-log-added");
}

// ------------------------------------------------------------ start and stop

rt::Task<Status> start_server(Core& core) {
    auto& state = core.state();
    auto service_guard = co_await hold_service_lock(core);
    auto history = co_await history_for_new_run(core);
    if (!history) co_return std::move(history).error();
    auto settings = co_await claim_for_ftp(core);
    if (!settings) co_return std::move(settings).error();
    if (auto ready = co_await prepare_destination(core, settings->dest_folder); !ready) {
        // Nothing runs yet: stopped, so a start with another destination may follow.
        co_await set_server_status(core, ServerStatus::Stopped);
        co_return fail(fmt::format(kServerStartFailed, explained(ready.error())));
    }

    if (settings->tls_mode != ftpd::TlsMode::Off) {
        auto tls = co_await service_tls(core);
        if (!tls) {
            co_await set_server_status(core, ServerStatus::Error);
            co_return fail(fmt::format(kServerStartFailed, explained(tls.error())));
        }
        settings->tls = std::move(*tls);
    }

    auto control = std::make_shared<ServiceControl>();
    // A camera's problems go to the receive log, where the photographer looks.
    settings->camera_problem = [&core](std::string address, std::string filename, std::string text) {
        rt::asio::co_spawn(core.runtime().executor(),
                           append_log(core, &AppState::transfer_logs, &AppState::next_transfer_log_id,
                                      TransferLogEntry{0, std::move(filename), 0, "", "problem",
                                                       std::move(address), std::move(text)},
                                      "transfer-log-added"),
                           rt::asio::detached);
    };
    // Who is connected now, for the page's cameras line.
    auto cameras = co_await camera_watch(core);
    cameras->clear();
    settings->camera_activity = [cameras](const ftpd::SessionEvent& event) { cameras->on_event(event); };
    auto intake = co_await open_ftp_intake(*settings, core.runtime().executor(),
                                           core.runtime().blocking_pool(), *history, control);
    if (!intake) {
        co_await set_server_status(core, ServerStatus::Error);
        co_return fail(fmt::format(kServerStartFailed, explained(intake.error())));
    }

    auto server_task = rt::TaskHandle::spawn(
        core.runtime().executor(),
        [](Core& core, std::shared_ptr<ftpd::Server> server,
           std::shared_ptr<ServiceControl> control) -> rt::Task<void> {
            auto ended = co_await server->run();
            if (ended || control->is_stopped()) co_return;
            log::get(log::kFtpServer)->error("{}", ended.error().message);
            co_await set_server_status(core, ServerStatus::Error);
        }(core, intake->server, control),
        "ftp server");
    auto run = start_run_tasks(core, intake->root, intake->source, *history, control);

    ServerStatus now;
    {
        auto guard = co_await state.lock.lock();
        state.server_task = std::move(server_task);
        state.processing_task = std::move(run.processing);
        state.forward_task = std::move(run.forward);
        state.stop_signal = control;
        state.forward_wakeup = std::move(run.wakeup);
        state.run_history = *history;
        state.run_root = intake->root;
        state.resume_offered = false;
        now = state.server_status;
    }
    co_await remember_intake_running(core, true);
    log::get(log::kFtpServer)
        ->info("FTP server listening on port {} (FTPS {}): {}", settings->port, to_text(state.ftps_mode),
               path_to_text(intake->root));
    emit_server_status(core, now);
    co_return Status{};
}

rt::Task<Status> start_hot_folder(Core& core) {
    auto& state = core.state();
    auto service_guard = co_await hold_service_lock(core);
    auto history = co_await history_for_new_run(core);
    if (!history) co_return std::move(history).error();

    std::string configured;
    {
        auto guard = co_await state.lock.lock();
        if (!state.intake_idle()) co_return fail(kAlreadyRunning);
        state.server_status = ServerStatus::Running;
        configured = state.hot_folder;
    }
    auto root = co_await core.blocking([configured] { return prepare_hot_folder(configured); });
    if (!root) {
        co_await set_server_status(core, ServerStatus::Error);
        co_return std::move(root).error();
    }

    auto control = std::make_shared<ServiceControl>();
    auto run = start_run_tasks(core, *root, std::make_shared<HotFolderSource>(*root), *history, control);
    ServerStatus now;
    {
        auto guard = co_await state.lock.lock();
        state.hot_folder_task = std::move(run.processing);
        state.forward_task = std::move(run.forward);
        state.stop_signal = control;
        state.forward_wakeup = std::move(run.wakeup);
        state.run_history = *history;
        state.run_root = *root;
        state.resume_offered = false;
        now = state.server_status;
    }
    co_await remember_intake_running(core, true);
    emit_server_status(core, now);
    co_return Status{};
}

rt::Task<Status> stop_service(Core& core) {
    auto& state = core.state();
    auto service_guard = co_await hold_service_lock(core);

    std::optional<rt::TaskHandle> processing, hot_folder, server, forward;
    {
        auto guard = co_await state.lock.lock();
        if (auto control = std::exchange(state.stop_signal, nullptr)) control->stop();
        state.forward_wakeup.reset();
        processing = std::exchange(state.processing_task, std::nullopt);
        hot_folder = std::exchange(state.hot_folder_task, std::nullopt);
        server = std::exchange(state.server_task, std::nullopt);
        forward = std::exchange(state.forward_task, std::nullopt);
        state.run_history.reset();
        state.run_root.clear();
    }
    if (processing) processing->cancel();
    if (hot_folder) hot_folder->cancel();

    std::vector<std::string> errors;
    for (auto* task : {&processing, &hot_folder, &server, &forward}) {
        if (!*task) continue;
        if (co_await (*task)->wait() == rt::TaskEnd::Crashed) errors.push_back((*task)->crash_message());
    }
    co_await set_server_status(core, ServerStatus::Stopped);
    // Stopped by the user: nothing to resume at the next start-up.
    co_await remember_intake_running(core, false);
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        co_return fail(fmt::format(kStopTaskErrors, joined));
    }
    co_return Status{};
}

rt::Task<Result<std::string>> renew_service_certificates(Core& core) {
    auto service_guard = co_await hold_service_lock(core);
    {
        auto guard = co_await core.state().lock.lock();
        if (!core.state().intake_idle()) co_return fail(kCertificateWhileRunning);
    }
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    auto renewed =
        co_await core.blocking([dir = *folder] { return renew_certificates(dir, computer_names()); });
    if (!renewed) co_return fail(fmt::format(kCertificateFailed, renewed.error().message));
    auto guard = co_await core.state().lock.lock();
    core.state().certificate_fingerprint = renewed->fingerprint;
    co_return renewed->fingerprint;
}

rt::Task<Result<std::vector<std::string>>> save_service_root(Core& core, std::filesystem::path card) {
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    // Under the service lock: a root made here is the one the next start uses.
    auto service_guard = co_await hold_service_lock(core);
    auto saved = co_await core.blocking([dir = *folder, &card] { return save_root_certificate(dir, card); });
    if (!saved) co_return std::move(saved).error();
    if (auto print = co_await core.blocking([dir = *folder] { return stored_root_fingerprint(dir); })) {
        auto guard = co_await core.state().lock.lock();
        core.state().certificate_fingerprint = *print;
    }
    co_return saved;
}

rt::Task<Status> retry_forward_now(Core& core) {
    std::shared_ptr<rt::WakeupSignal> wakeup;
    {
        auto guard = co_await core.state().lock.lock();
        // The copied pointer keeps the signal alive if a stop clears the state's own before notify
        // is called.
        wakeup = core.state().forward_wakeup;
    }
    if (!wakeup) co_return fail(kForwardNotRunning);
    wakeup->notify();
    co_return Status{};
}

}  // namespace norvelle
