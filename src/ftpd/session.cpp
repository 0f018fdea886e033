// The control connection: the session's lifecycle, reading commands, the
// watchdog and the replies.
#include "ftpd/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <tuple>

#include "base/text.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/session_common.hpp"
#include "platform/tcp_socket.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using rt::Task;

// ---- life of a session ----

namespace {
std::uint64_t next_session_id() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}
}  // namespace

Session::Session(std::shared_ptr<Server::Shared> shared, tcp::socket control)
    : shared_(std::move(shared)),
      control_(std::move(control)),
      timer_(control_.get_executor()),
      progress_timer_(control_.get_executor()),
      session_id_(next_session_id()),
      login_deadline_(Clock::now() + shared_->options.login_timeout) {
    boost::system::error_code ec;
    peer_ = plain(control_.remote_endpoint(ec).address());
    local_ = plain(control_.local_endpoint(ec).address());
    control_.set_option(tcp::no_delay(true), ec);
    // Replies and commands first try the socket directly (see write_control).
    control_.non_blocking(true, ec);
    // Clients send the Telnet Synch before ABOR as urgent data, and some the
    // end of ABOR's line: it stays in the line.
    platform::keep_urgent_data_inline(control_);
}

void Session::become(Life next) {
    if (next > life_) life_ = next;
}

// A session alternates between two states. Waiting for the client, it holds
// no coroutine at all, only a readiness wait on its socket (an idle camera
// connection costs little more than the socket). When bytes arrive, serve()
// runs the commands there are and hands back to the wait.
void Session::start() {
    storage_ = shared_->storage();
    arm_timer();  // the login limit runs from the arrival
    spawn([](Session& s) -> Task<void> {
        if (s.life_ == Life::Open && co_await s.reply(220, s.shared_->options.greeting)) {
            s.wait_for_input();
        } else {
            co_await s.finish();
        }
    });
}

template <class F>
void Session::spawn(F body) {
    auto self = shared_from_this();
    asio::co_spawn(control_.get_executor(), body(*self), [self](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            self->shared_->log->error("session {}: {}", self->peer_.to_string(), x.what());
        }
        self->end();
    });
}

void Session::wait_for_input() {
    if (life_ != Life::Open) {
        spawn([](Session& s) -> Task<void> { co_await s.finish(); });
        return;
    }
    watch(Watch::Control, shared_->options.idle_timeout);
    reading_command_ = true;
    control_.async_wait(tcp::socket::wait_read,
                        [self = shared_from_this()](const boost::system::error_code&) {
                            self->reading_command_ = false;
                            // Whatever happened (data, end, error, timeout, shutdown) the read in
                            // serve() or finish() tells.
                            self->spawn([](Session& s) -> Task<void> { co_await s.serve(); });
                        });
}

Task<void> Session::serve() {
    bool woke = true;
    while (life_ == Life::Open) {
        // Back to waiting once every complete line is done and nothing more is there.
        if (!woke && inbox_.find('\n') == std::string::npos && !input_waiting()) {
            wait_for_input();
            co_return;
        }
        woke = false;
        auto line = co_await read_command();
        if (!line) break;
        co_await dispatch(*line);
        // A client that sends commands without pause (a NOOP flood) must not
        // keep the thread: after each command every other session, command
        // and timer waiting on it gets its turn.
        co_await asio::post(control_.get_executor(), rt::use_task);
    }
    co_await finish();
}

// The farewell depends on why the session ends: 421 after the idle or the
// login limit or the server's shutdown (a cut one included), nothing after
// QUIT, when the client went away, or when its TLS handshake failed (a reply
// would go into the half-made TLS session and wait there, and one in plain
// text would be taken for handshake bytes). The farewell gets a moment, not
// the idle limit: a client that reads nothing does not keep its slot by it.
Task<void> Session::finish() {
    const Life why = life_;
    become(Life::Leaving);
    watch(Watch::Control, std::chrono::milliseconds(limits::kFarewellMillis));
    if (why == Life::TimedOut && login_expired_) {
        shared_->log->info(
            "{}: not logged in within {} s, closing", peer_.to_string(),
            std::chrono::duration_cast<std::chrono::seconds>(shared_->options.login_timeout).count());
        co_await reply(421, "Login time limit reached, closing control connection");
    } else if (why == Life::TimedOut) {
        shared_->log->info("{}: idle timeout", peer_.to_string());
        co_await reply(421, "Idle timeout, closing control connection");
    } else if (why == Life::Closing || why == Life::Cut) {
        co_await reply(421, "Service not available, closing control connection");
    }
    end();
}

void Session::end() {
    if (life_ == Life::Ended) return;
    become(Life::Ended);
    timer_.cancel();
    progress_timer_.cancel();
    close_data();
    boost::system::error_code ec;
    control_.shutdown(tcp::socket::shutdown_both, ec);
    control_.close(ec);
    bool server_stopping;
    {
        std::lock_guard lock(shared_->sessions_mutex);
        server_stopping = shared_->closing;
    }
    // A client whose AUTH was refused and that ended without logging in, or
    // trying to, is set to FTPS. One that went on in plain FTP (curl with
    // --ssl, lftp as it comes) has no such problem, and a connection ended by
    // the server's stop has shown neither. Told before the session leaves
    // the registry, so whoever waits for the connections to end has heard it.
    if (tls_refused_ && !ever_logged_in_ && !server_stopping) report(PeerProblemKind::TlsRequested);
    if (!upload_path_.empty()) tell(SessionEventKind::UploadEnded, std::exchange(upload_path_, {}));
    if (ever_logged_in_) tell(SessionEventKind::Closed);
    std::lock_guard lock(shared_->sessions_mutex);
    shared_->sessions.erase(this);
}

// Both run during a stop, possibly just after the session closed its socket:
// nothing here may throw (the throwing cancel() would, on a closed socket).
void Session::begin_close() {
    become(Life::Closing);
    boost::system::error_code ignored;
    if (reading_command_) control_.cancel(ignored);
}

void Session::cut() {
    become(Life::Cut);
    abort_transfer_ = true;
    close_data();
    boost::system::error_code ignored;
    control_.cancel(ignored);
}

// ---- the watchdog ----

void Session::watch(Watch what, std::chrono::milliseconds limit) {
    watch_ = what;
    deadline_ = Clock::now() + limit;
    // Wake the timer only when it would sleep past the new deadline; moving the
    // deadline later (every chunk of a transfer) costs nothing.
    if (!timer_armed_)
        arm_timer();
    else if (timer_.expiry() > deadline_)
        timer_.cancel();
}

void Session::unwatch() {
    watch_ = Watch::None;
    deadline_ = Clock::time_point::max();
}

// The watchdog is a plain timer callback rather than a coroutine beside the
// command loop: an idle connection then costs little more than its socket.
void Session::arm_timer() {
    const Clock::time_point next = std::min(deadline_, login_deadline_);
    if (life_ == Life::Ended || next == Clock::time_point::max()) {
        timer_armed_ = false;
        return;
    }
    timer_armed_ = true;
    timer_.expires_at(next);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Session::on_timer() {
    timer_armed_ = false;
    if (life_ == Life::Ended) return;
    const Clock::time_point now = Clock::now();
    if (now >= login_deadline_) {
        // Whatever the session waits for (a command, a reply going out, a
        // TLS handshake) ends; the one waiting then finds it timed out.
        login_deadline_ = Clock::time_point::max();
        login_expired_ = true;
        become(Life::TimedOut);
        boost::system::error_code ignored;
        control_.cancel(ignored);
        arm_timer();
        return;
    }
    if (now < deadline_) {  // moved meanwhile: sleep again
        arm_timer();
        return;
    }
    if (watch_ == Watch::Control) {
        become(Life::TimedOut);
        boost::system::error_code ignored;
        control_.cancel(ignored);
    } else if (watch_ == Watch::Data) {
        data_timed_out_ = true;
        close_data();
    }
    unwatch();
}

// ---- commands in ----

Task<std::optional<std::string>> Session::read_command() {
    // Mostly the bytes are there already and the command runs without a
    // suspension, so a burst of logins does not hold hundreds of half-done
    // command stacks at once. A line sent in pieces is waited for under the
    // idle deadline.
    boost::system::error_code ec = take_available_input();
    std::size_t n = inbox_.find('\n') + 1;
    if (n == 0 && !ec) {
        watch(Watch::Control, shared_->options.idle_timeout);
        reading_command_ = true;
        if (control_tls_) {
            // TLS: wait for the socket, then take what decrypts, until a line is complete.
            while (n == 0 && !ec) {
                std::tie(ec) = co_await control_.async_wait(tcp::socket::wait_read, kAsTuple);
                if (!ec) ec = take_available_input();
                n = inbox_.find('\n') + 1;
            }
        } else {
            std::tie(ec, n) = co_await asio::async_read_until(
                control_, asio::dynamic_buffer(inbox_, limits::kCommandLine), '\n', kAsTuple);
        }
    }
    reading_command_ = false;
    unwatch();
    if (ec == asio::error::not_found) {
        // The line does not fit: refuse it and end the session rather than read on.
        shared_->log->warn("{}: command line too long, closing", peer_.to_string());
        inbox_.clear();
        co_await reply(500, "Command line too long");
        co_return std::nullopt;
    }
    if (ec) co_return std::nullopt;
    std::string line = inbox_.substr(0, n - 1);
    inbox_.erase(0, n);
    if (inbox_.empty()) inbox_.shrink_to_fit();
    co_return line;
}

boost::system::error_code Session::take_available_input() {
    boost::system::error_code ec;
    if (inbox_.find('\n') != std::string::npos) return ec;
    char buf[1024];
    while (!ec && inbox_.size() < limits::kCommandLine) {
        const std::size_t room = std::min(sizeof buf, limits::kCommandLine - inbox_.size());
        std::size_t got = 0;
        if (control_tls_) {
            const tls::Step step = control_tls_->read({buf, room});
            if (step.want == tls::Want::Read || step.want == tls::Want::Write) return {};
            if (step.want == tls::Want::Closed) return asio::error::eof;
            if (step.want == tls::Want::Failed) return asio::error::connection_aborted;
            got = step.bytes;
        } else {
            got = control_.read_some(asio::buffer(buf, room), ec);
        }
        inbox_.append(buf, got);
        if (inbox_.find('\n') != std::string::npos) return {};
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    if (!ec) return asio::error::not_found;  // the cap is reached without an end of line
    return ec;
}

bool Session::input_waiting() {
    if (control_tls_ && control_tls_->pending()) return true;
    boost::system::error_code ec;
    return control_.available(ec) > 0 || ec;
}

// ---- replies out ----

Task<bool> Session::write_control(std::string text) {
    if (life_ == Life::Cut || life_ == Life::Broken) co_return false;
    if (!outbox_.empty()) {
        // The rest of a reply given during the transfer goes first (over
        // TLS, as the channel wants it: the same bytes again).
        std::string held = std::exchange(outbox_, {});
        if (!co_await write_control(std::move(held))) co_return false;
    }
    if (control_tls_) {
        tls::Step sent = control_tls_->write(text);
        if (sent.want == tls::Want::Read || sent.want == tls::Want::Write) {
            const Watch saved = watch_;
            const auto saved_deadline = deadline_;
            if (deadline_ == Clock::time_point::max()) watch(Watch::Control, shared_->options.idle_timeout);
            sent = co_await drive(control_, [this, &text] { return control_tls_->write(text); });
            watch_ = saved;
            deadline_ = saved_deadline;
        }
        co_return sent.want == tls::Want::Done;
    }
    // A reply almost always fits the socket's buffer at once; only the rest,
    // if any, waits.
    boost::system::error_code sync_ec;
    std::size_t sent = control_.write_some(asio::buffer(text), sync_ec);
    if (sent == text.size()) co_return true;
    if (sync_ec && sync_ec != asio::error::would_block && sync_ec != asio::error::try_again) co_return false;
    const Watch saved = watch_;
    const auto saved_deadline = deadline_;
    if (deadline_ == Clock::time_point::max()) watch(Watch::Control, shared_->options.idle_timeout);
    auto [ec, n] =
        co_await asio::async_write(control_, asio::buffer(text.data() + sent, text.size() - sent), kAsTuple);
    watch_ = saved;
    deadline_ = saved_deadline;
    co_return !ec;
}

// During a transfer the watchdog times the transfer's waits, so a reply
// beside it does not wait at all: the control connection takes the few bytes
// at once unless the client has left many replies unread, and what it leaves
// waits in outbox_ for the next reply (which the transfer's end sends).
void Session::reply_now(std::string text) {
    if (control_tls_) {
        const tls::Step sent = control_tls_->write(text);
        if (sent.want == tls::Want::Read || sent.want == tls::Want::Write) outbox_ = std::move(text);
        return;  // a broken connection shows at the next reply
    }
    boost::system::error_code ec;
    const std::size_t sent = control_.write_some(asio::buffer(text), ec);
    if (sent < text.size() && (!ec || ec == asio::error::would_block || ec == asio::error::try_again))
        outbox_ = text.substr(sent);
}

Task<bool> Session::reply(int code, std::string_view text) {
    std::string line = std::to_string(code);
    line += ' ';
    line += text;
    line += "\r\n";
    co_return co_await write_control(std::move(line));
}

Task<bool> Session::reply_lines(int code, std::string_view first, const std::vector<std::string>& lines,
                                std::string_view last) {
    co_return co_await write_control(reply_text(code, first, lines, last));
}

// The reply code follows the kind of the failure; its message only goes to the log.
Task<void> Session::reply_error(const StorageError& error) {
    shared_->log->debug("{}: storage: {}", peer_.to_string(), log_safe(error.message));
    switch (error.kind) {
        case ErrorKind::NotFound:
            co_await reply(550, "No such file or directory");
            break;
        case ErrorKind::PermissionDenied:
            co_await reply(550, "Permission denied");
            break;
        case ErrorKind::AlreadyExists:
            co_await reply(550, "File exists");
            break;
        case ErrorKind::DirectoryNotEmpty:
            co_await reply(550, "Directory not empty");
            break;
        case ErrorKind::NotADirectory:
            co_await reply(550, "Not a directory");
            break;
        case ErrorKind::IsADirectory:
            co_await reply(550, "Is a directory");
            break;
        case ErrorKind::InvalidName:
            co_await reply(553, "File name not allowed");
            break;
        case ErrorKind::InvalidOffset:
            co_await reply(554, "Invalid REST parameter");
            break;
        case ErrorKind::InsufficientSpace:
            co_await reply(452, "Insufficient storage space");
            break;
        case ErrorKind::ConnectionClosed:
            co_await reply(426, "Connection closed");
            break;
        case ErrorKind::LocalError:
            co_await reply(451, "Local error in processing");
            break;
    }
}

void Session::report(PeerProblemKind kind, std::string path) {
    if (!shared_->listener) return;
    try {
        shared_->listener->on_problem(PeerProblem{kind, peer_.to_string(), std::move(path)});
    } catch (const std::exception& e) {
        shared_->log->warn("{}: the listener failed to take a problem: {}", peer_.to_string(), e.what());
    }
}

void Session::tell(SessionEventKind kind, std::string path, bool completed) {
    if (!shared_->listener) return;
    SessionEvent event{kind, session_id_, peer_.to_string(), std::move(path)};
    if (kind == SessionEventKind::UploadProgress || kind == SessionEventKind::UploadEnded)
        event.bytes = transfer_bytes_.load(std::memory_order_relaxed);
    if (kind != SessionEventKind::LoggedIn && kind != SessionEventKind::Closed) event.size = allo_;
    event.completed = completed;
    try {
        shared_->listener->on_session(event);
    } catch (const std::exception& e) {
        shared_->log->warn("{}: the listener failed to take a session event: {}", peer_.to_string(),
                           e.what());
    }
}

// A timer rather than a count in the data path: the storage's threads add to
// transfer_bytes_ as they read, and this looks at it a few times a second.
void Session::sample_upload() {
    progress_timer_.expires_after(kUploadProgressInterval);
    progress_timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (ec || self->upload_path_.empty() || self->life_ == Life::Ended) return;
        self->tell(SessionEventKind::UploadProgress, self->upload_path_);
        self->sample_upload();
    });
}

Task<bool> Session::notify(EventKind kind, const std::string& path, std::uint64_t bytes,
                           const std::string* old_path) {
    if (!shared_->listener || !user_) co_return true;
    unwatch();
    DataEvent event{kind, path, old_path ? *old_path : std::string(), bytes};
    try {
        co_return co_await shared_->listener->on_event(*user_, std::move(event));
    } catch (const std::exception& e) {
        shared_->log->error("data event listener failed: {}", e.what());
        co_return false;
    }
}

}  // namespace norvelle::ftpd
