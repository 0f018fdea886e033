/*
 * Starts and stops the FTP service that takes pictures in, and turns finished uploads into history
 * records. start_server copies the settings out of the shared state, builds storage, login,
 * listener and server around one ServiceControl, then spawns the tasks; stop_service stops that
 * control and waits for the tasks to end. Between the two, each completed upload or rename of a
 * supported picture goes through CompletionListener, which writes the record first and then passes
 * the path to the completion channel. Starting and stopping take turns through the service lock,
 * while the state lock is held just for short reads and writes of the shared fields.
 */
#include "ftp_server.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "forwarder.hpp"
#include "ftp_storage.hpp"
#include "ftpd/server.hpp"
#include "upload_processing.hpp"
#include "log.hpp"
#include "platform/stored_names.hpp"
#include "text.hpp"

namespace norvelle {
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

// Judges by the extension alone, with ASCII letters lowered by hand so the result doesn't depend
// on the locale: "IMG_1.JPG" gives ".JPG", then "JPG", then "jpg", which is in the list.
bool is_supported_file(const fs::path& file) {
    static constexpr std::string_view kExtensions[] = {"jpg", "jpeg", "arw", "cr2", "cr3", "nef",
                                                       "nrw", "raf", "rw2", "rwl", "orf", "dng"};
    std::string ext = file.extension().native();
    // A size below 2 covers both no extension and a bare dot, as in "photo."; a name such as
    // ".jpg" also ends here, since std::filesystem sees it as a stem without extension.
    if (ext.size() < 2 || !is_valid_utf8(ext)) return false;
    ext.erase(0, 1);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

// ------------------------------------------------------------ login

SimpleAuthenticator::SimpleAuthenticator(std::string username, std::string password)
    : username_(std::move(username)),
      password_(std::move(password)),
      required_(!username_.empty() && !password_.empty()) {}

// Login is checked only when both a user name and a password were configured; with either one
// empty, every user is let in under the name given. With login required, a missing password is
// refused like a wrong one.
rt::Task<Result<ftpd::User>> SimpleAuthenticator::authenticate(std::string user,
                                                               std::optional<std::string> password) {
    if (!required_) co_return ftpd::User{std::move(user)};
    if (user == username_ && password && *password == password_) co_return ftpd::User{std::move(user)};
    co_return fail("login refused for user " + to_valid_utf8(user));
}

// ------------------------------------------------------------ completion listener

CompletionListener::CompletionListener(fs::path root, std::shared_ptr<TransferHistory> history,
                                       std::shared_ptr<CompletionChannel> completed,
                                       std::shared_ptr<ServiceControl> control, rt::asio::thread_pool& pool)
    : root_(std::move(root)),
      history_(std::move(history)),
      completed_(std::move(completed)),
      control_(std::move(control)),
      pool_(pool) {}

// Rebuilds the client's path under root one component at a time, by text alone and without
// touching the disk. "/a//./b.jpg" yields "", "a", "", "." and "b.jpg", of which "a" and "b.jpg"
// are appended. Nothing is returned when a component could lead out of root.
std::optional<fs::path> CompletionListener::local_path(const fs::path& root, const std::string& ftp_path) {
    fs::path out = root;
    std::size_t start = 0;
    // The <= lets start equal the size once, for an empty path or a trailing slash; that last name
    // is empty and skipped, and start then passes the size and ends the loop.
    while (start <= ftp_path.size()) {
        std::size_t end = ftp_path.find('/', start);
        if (end == std::string::npos) end = ftp_path.size();
        const std::string_view name(ftp_path.data() + start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") return std::nullopt;
        // A drive prefix ("C:") or a backslash would be taken apart on Windows.
        if (name.find('\\') != std::string_view::npos) return std::nullopt;
        if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
            return std::nullopt;
        // The name is never empty and holds no slash here. That matters because appending an
        // absolute path with /= would replace root instead of extending it.
        out /= fs::path(std::string(name));
    }
    return out;
}

rt::Task<Status> CompletionListener::confirm(const fs::path& file) {
    auto version = co_await history_->version_of(file);
    if (!version) co_return std::move(version).error();
    if (control_->is_stopped()) co_return fail(kStoppedError);
    // The job owns copies of the history pointer, path and version, so it needs nothing from this
    // object while it runs on the pool.
    co_return co_await rt::run_blocking(pool_, [history = history_, file, v = *version] {
        return history->confirm(file, v, true);
    });
}

// Returning true lets the event pass, also for other event kinds, refused paths and unsupported
// files, none of which get a record. False is kept for a record that could not be saved.
rt::Task<bool> CompletionListener::on_event(const ftpd::User&, ftpd::DataEvent event) {
    if (event.kind != ftpd::EventKind::UploadCompleted && event.kind != ftpd::EventKind::RenameCompleted)
        co_return true;
    auto file = local_path(root_, event.path);
    if (!file || !is_supported_file(*file)) co_return true;
    // One file, one record, whatever letter case the client named it in.
    *file = co_await rt::run_blocking(pool_, [&] { return platform::stored_path(root_, *file); });

    // The record is saved whatever the stop flag says, so an upload the camera
    // saw acknowledged is never lost; only the hand-over races the stop.
    // Without a record the picture would never be processed, not even after a
    // restart: the camera hears of the failure and sends it again.
    if (auto confirmed = co_await confirm(*file); !confirmed) {
        log::get(log::kFtpServer)->error(kListenerSaveFailed, confirmed.error().message);
        co_return false;
    }
    // Whichever finishes first wins and the other is cancelled: index 0 is the send, index 1 the
    // stop. Without the race, a send that has to wait could hold up the shutdown. A failed send is
    // merely logged, as the record already exists.
    auto sent = co_await (completed_->send(*file) || control_->wait_stopped());
    if (sent.index() == 0 && !std::get<0>(sent))
        log::get(log::kFtpServer)->debug("completion of {} not handed over: {}", path_to_text(*file),
                                        std::get<0>(sent).error().message);
    co_return true;
}

// ------------------------------------------------------------ status

void emit_server_status(Core& core, ServerStatus status) {
    core.host().emit("server-status-changed", std::string(to_text(status)));
}

rt::Task<void> report_server_error(Core& core, std::string message) {
    log::get(log::kFtpServer)->error("{}", message);
    co_await set_server_status(core, ServerStatus::Error);
}

// ------------------------------------------------------------ start and stop

namespace {

// Binds a throwaway acceptor to see whether the port can be had. Each step runs only if the one
// before succeeded, so ec keeps the first error. The acceptor closes on return and frees the port;
// the server's own bind is still checked later, since the port may be taken in between.
Status probe_port(std::uint16_t port) {
    rt::asio::io_context io;
    rt::asio::ip::tcp::acceptor acceptor(io);
    boost::system::error_code ec;
    const rt::asio::ip::tcp::endpoint endpoint(rt::asio::ip::address_v4::any(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(rt::asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) return fail(fmt::format(kPortUnusable, port, ec.message()));
    return {};
}

}  // namespace

// The state lock is released before waiting for the service lock. start_server and stop_service
// take the state lock while holding the service lock, so waiting here with the state lock held
// would deadlock.
rt::Task<rt::AsyncMutex::Guard> hold_service_lock(Core& core) {
    std::shared_ptr<rt::AsyncMutex> service_lock;
    {
        auto guard = co_await core.state().lock.lock();
        service_lock = core.state().service_lock;  // never replaced, so the guard may outlive this copy
    }
    co_return co_await service_lock->lock();
}

rt::Task<Result<std::shared_ptr<TransferHistory>>> open_history(Core& core) {
    auto folder = app_data_folder();
    if (!folder) co_return std::move(folder).error();
    co_return co_await core.blocking([&core, dir = *folder] {
        return TransferHistory::load(dir, core.runtime().blocking_pool());
    });
}

// Stores the status under the lock and emits it after the lock is released, so the host is not
// called with the state locked.
rt::Task<void> set_server_status(Core& core, ServerStatus status) {
    {
        auto guard = co_await core.state().lock.lock();
        core.state().server_status = status;
    }
    emit_server_status(core, status);
}

// Each step that can fail comes before the first task is spawned, so an early return leaves no
// task behind.
rt::Task<Status> start_server(Core& core, ServerTimings timings) {
    auto& state = core.state();
    auto service_guard = co_await hold_service_lock(core);
    // Loaded before the status is touched: a history that won't open leaves the status as it was.
    auto history = co_await open_history(core);
    if (!history) co_return std::move(history).error();

    std::string dest, username, password;
    std::uint16_t port;
    bool reread_password;
    {
        // The idle check, the move to Running and the copy of the settings share one lock hold, so
        // they belong to the same moment. Later changes to the state don't reach this start.
        auto guard = co_await state.lock.lock();
        if (!state.intake_idle()) co_return fail(kAlreadyRunning);
        state.server_status = ServerStatus::Running;
        dest = state.dest_folder;
        port = state.port;
        username = state.ftp_username;
        password = state.ftp_password;
        reread_password = state.ftp_password_unread && !username.empty() && password.empty();
    }
    auto control = std::make_shared<ServiceControl>();
    auto wakeup = std::make_shared<rt::WakeupSignal>();

    // Captures by reference, which holds because every call is awaited at once, while this frame
    // is alive.
    auto failed = [&](std::string text) -> rt::Task<Status> {
        co_await set_server_status(core, ServerStatus::Error);
        co_return fail(fmt::format(kServerStartFailed, text));
    };

    // A user name with a password that could not be read at start-up must not
    // quietly open the service to everyone: read it again, or refuse.
    if (reread_password) {
        auto loaded = co_await core.blocking([&core] { return load_ftp_password(core.credentials()); });
        if (!loaded) {
            {
                // Running has not been emitted yet, so it is taken back to Stopped here without an
                // event.
                auto guard = co_await state.lock.lock();
                state.server_status = ServerStatus::Stopped;
            }
            co_return fail("パスワード読み込み失敗: " + loaded.error().message);
        }
        password = *loaded;
        auto guard = co_await state.lock.lock();
        state.ftp_password = password;
        state.ftp_password_unread = false;
    }

    auto root = co_await core.blocking([dest]() -> Result<fs::path> {
        std::error_code ec;
        // canonical fails when the folder doesn't exist and resolves links, so storage, listener
        // and intake tasks all work from the same resolved root.
        auto canonical = fs::canonical(fs::path(dest), ec);
        if (ec) return fail(ec.message());
        return canonical;
    });
    if (!root) co_return co_await failed(root.error().message);

    if (auto probed = probe_port(port); !probed) co_return co_await failed(probed.error().message);

    // Opening the folder touches the disk: on the blocking pool.
    auto storage = co_await core.blocking(
        [&] { return SharedFilesystem::create(*root, control, core.runtime().blocking_pool()); });
    if (!storage) co_return co_await failed(storage.error().message);

    auto completed = std::make_shared<CompletionChannel>(core.runtime().executor(), kCompletionChannelCapacity);

    ftpd::ServerOptions options;
    options.address = "0.0.0.0";
    options.port = port;
    options.greeting = kServerGreeting;
    options.idle_timeout = timings.idle_timeout;
    options.grace_period = timings.grace_period;
    options.passive_port_min = timings.passive_port_min;
    options.passive_port_max = timings.passive_port_max;
    auto listener = std::make_shared<CompletionListener>(*root, *history, completed, control,
                                                         core.runtime().blocking_pool());
    auto server = std::make_shared<ftpd::Server>(
        core.runtime().executor(), options, std::make_shared<SimpleAuthenticator>(username, password),
        storage->factory(), listener, [control]() -> rt::Task<void> { co_await control->wait_stopped(); });
    // Binding before the task is spawned lets a failure go back to the caller as the result of
    // this start.
    if (auto bound = server->bind(); !bound) co_return co_await failed(bound.error().message);

    // Passed as parameters, not captured: parameters are copied into the coroutine's frame, while
    // captures would vanish with the temporary lambda.
    auto server_task = rt::TaskHandle::spawn(
        core.runtime().executor(),
        [](Core& core, std::shared_ptr<ftpd::Server> server, std::shared_ptr<ServiceControl> control) -> rt::Task<void> {
            auto ended = co_await server->run();
            if (!ended && !control->is_stopped()) co_await report_server_error(core, ended.error().message);
        }(core, server, control),
        "ftp server");

    auto tasks = start_intake_tasks(core, *root, control, wakeup, *history, completed);

    ServerStatus now;
    {
        auto guard = co_await state.lock.lock();
        state.server_task = server_task;
        state.processing_task = tasks.processing;
        state.forward_task = tasks.forward;
        state.stop_signal = control;
        state.forward_wakeup = wakeup;
        // Read back instead of assuming Running: the server task is already going and may have set
        // Error, which a fixed Running event would hide.
        now = state.server_status;
    }
    log::get(log::kFtpServer)->info("FTP server listening on port {}: {}", port, path_to_text(*root));
    emit_server_status(core, now);
    co_return Status{};
}

// The exchanges empty the shared fields, so a second stop finds no tasks and succeeds.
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
    }
    // The server and forward tasks are not cancelled; they are left to end after the stop signal
    // given above.
    if (processing) processing->cancel();
    if (hot_folder) hot_folder->cancel();

    std::vector<std::string> errors;
    // Waits without the state lock, because a task that is ending may need it, as
    // report_server_error does. A crash is noted and the loop goes on, so Stopped is set once
    // every task has ended.
    for (auto* task : {&processing, &hot_folder, &server, &forward}) {
        if (!*task) continue;
        if (co_await (*task)->wait() == rt::TaskEnd::Crashed) errors.push_back((*task)->crash_message());
    }
    co_await set_server_status(core, ServerStatus::Stopped);
    if (!errors.empty()) {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        co_return fail(fmt::format(kStopTaskErrors, joined));
    }
    co_return Status{};
}

}  // namespace norvelle
