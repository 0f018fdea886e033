#include "ftpd/session.hpp"

#include <array>
#include <charconv>
#include <tuple>
#include <random>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "ftpd/command_line.hpp"
#include "ftpd/ftp_path.hpp"
#include "ftpd/host_port.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/listing.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using rt::Task;
using rt::use_task;

namespace {

constexpr auto kAsTuple = asio::as_tuple(use_task);

enum class ArgRule { None, Required, Optional };
enum ListStyle { kList = 0, kNlst = 1, kMlsd = 2 };

asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

std::string quote_path(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        out.push_back(c);
        if (c == '"') out.push_back('"');  // RFC 959: embedded quotes are doubled
    }
    out.push_back('"');
    return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

struct Session::CommandSpec {
    std::string_view verb;
    bool needs_login;
    ArgRule arg;
    Task<void> (Session::*handler)(std::string);
};

// Every command the engine knows. Checked before any handler runs: unknown
// 500, not logged in 530, missing or surplus argument 501.
std::span<const Session::CommandSpec> Session::commands() {
    using S = Session;
    static const CommandSpec kCommands[] = {
    {"USER", false, ArgRule::Required, &S::cmd_user}, {"PASS", false, ArgRule::Optional, &S::cmd_pass},
    {"QUIT", false, ArgRule::None, &S::cmd_quit},     {"NOOP", false, ArgRule::None, &S::cmd_noop},
    {"SYST", false, ArgRule::None, &S::cmd_syst},     {"FEAT", false, ArgRule::None, &S::cmd_feat},
    {"OPTS", false, ArgRule::Required, &S::cmd_opts}, {"HELP", false, ArgRule::Optional, &S::cmd_help},
    {"STAT", true, ArgRule::Optional, &S::cmd_stat},  {"PWD", true, ArgRule::None, &S::cmd_pwd},
    {"XPWD", true, ArgRule::None, &S::cmd_pwd},       {"CWD", true, ArgRule::Required, &S::cmd_cwd},
    {"XCWD", true, ArgRule::Required, &S::cmd_cwd},   {"CDUP", true, ArgRule::None, &S::cmd_cdup},
    {"XCUP", true, ArgRule::None, &S::cmd_cdup},      {"TYPE", true, ArgRule::Required, &S::cmd_type},
    {"MODE", true, ArgRule::Required, &S::cmd_mode},  {"STRU", true, ArgRule::Required, &S::cmd_stru},
    {"PASV", true, ArgRule::None, &S::cmd_pasv},      {"EPSV", true, ArgRule::Optional, &S::cmd_epsv},
    {"PORT", true, ArgRule::Required, &S::cmd_port},  {"EPRT", true, ArgRule::Required, &S::cmd_eprt},
    {"LIST", true, ArgRule::Optional, &S::cmd_list},  {"NLST", true, ArgRule::Optional, &S::cmd_nlst},
    {"MLSD", true, ArgRule::Optional, &S::cmd_mlsd},  {"MLST", true, ArgRule::Optional, &S::cmd_mlst},
    {"SIZE", true, ArgRule::Required, &S::cmd_size},  {"MDTM", true, ArgRule::Required, &S::cmd_mdtm},
    {"RETR", true, ArgRule::Required, &S::cmd_retr},  {"STOR", true, ArgRule::Required, &S::cmd_stor},
    {"APPE", true, ArgRule::Required, &S::cmd_appe},  {"REST", true, ArgRule::Required, &S::cmd_rest},
    {"DELE", true, ArgRule::Required, &S::cmd_dele},  {"RNFR", true, ArgRule::Required, &S::cmd_rnfr},
    {"RNTO", true, ArgRule::Required, &S::cmd_rnto},  {"MKD", true, ArgRule::Required, &S::cmd_mkd},
    {"XMKD", true, ArgRule::Required, &S::cmd_mkd},   {"RMD", true, ArgRule::Required, &S::cmd_rmd},
    {"XRMD", true, ArgRule::Required, &S::cmd_rmd},   {"ALLO", true, ArgRule::Optional, &S::cmd_allo},
    {"ABOR", true, ArgRule::None, &S::cmd_abor},
    };
    return kCommands;
}

const Session::CommandSpec* Session::find_command(std::string_view verb) {
    for (const auto& c : commands())
        if (c.verb == verb) return &c;
    return nullptr;
}

// ---- the upload's view of the data connection ----

class Session::UploadSource final : public DataSource {
public:
    explicit UploadSource(Session& s) : s_(s) {}
    bool open_failed() const { return open_failed_; }

    Task<Outcome<std::size_t>> read_some(std::span<char> buf) override {
        if (!opened_) {
            opened_ = true;
            if (!co_await s_.open_data()) {
                open_failed_ = true;
                co_return StorageError{ErrorKind::ConnectionClosed, "no data connection"};
            }
        }
        if (!s_.data_) co_return StorageError{ErrorKind::ConnectionClosed, "data connection closed"};
        s_.watch(Watch::Data, s_.shared_->options.idle_timeout);
        auto [ec, n] = co_await s_.data_->async_read_some(asio::buffer(buf.data(), buf.size()), kAsTuple);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (ec) co_return StorageError{ErrorKind::ConnectionClosed, ec.message()};
        co_return n;
    }

    Task<std::optional<NativeStream>> open_native() override {
        if (!opened_) {
            opened_ = true;
            if (!co_await s_.open_data()) {
                open_failed_ = true;
                co_return std::nullopt;
            }
        }
        if (!s_.data_) co_return std::nullopt;
        boost::system::error_code ignored;
        s_.data_->set_option(asio::socket_base::receive_low_watermark(kNativeWakeBytes), ignored);
        // The storage's thread now reads the socket and keeps its own time
        // limit; until the upload returns, the socket stays open whatever happens.
        s_.unwatch();
        s_.native_busy_ = true;
        NativeStream stream;
        stream.fd = s_.data_->native_handle();
#if !defined(_WIN32)
        // Out of the event loop's epoll set meanwhile: it watches a socket
        // edge-triggered, so every arrival would wake the loop for nothing
        // (thousands of wake-ups a second with four uploads under way, each
        // taking a processor from the uploads). The data connection ends
        // with the upload; close_data then closes the descriptor itself.
        // Completion ports report nothing unasked: Windows needs none of this.
        boost::system::error_code ec;
        const int fd = s_.data_->release(ec);
        if (!ec) {
            s_.released_data_ = fd;
            stream.fd = fd;
        }
#endif
        stream.should_stop = [flag = &s_.abort_transfer_] { return flag->load(std::memory_order_relaxed); };
        stream.idle_timeout = s_.shared_->options.idle_timeout;
        co_return stream;
    }

private:
    // The storage's reader polls for readiness; the socket wakes it once half
    // a chunk has arrived (or the client has finished, or the window is full)
    // rather than for every segment, which halves the server's CPU time on a
    // fast link. Measured here against a quarter of a chunk: four parallel
    // uploads about 4 % faster, one large upload up to 10 % slower (it is
    // bounded by the client either way); three quarters was slower for both.
    // A slow sender costs nothing: the reader's poll times out often and it
    // then takes whatever is there. Where the system lacks the option the
    // reader just wakes more often.
    static constexpr int kNativeWakeBytes = static_cast<int>(limits::kTransferChunk / 2);

    Session& s_;
    bool opened_ = false;
    bool open_failed_ = false;
};

// ---- life of a session ----

Session::Session(std::shared_ptr<Server::Shared> shared, tcp::socket control)
    : shared_(std::move(shared)), control_(std::move(control)), timer_(control_.get_executor()) {
    boost::system::error_code ec;
    peer_ = plain(control_.remote_endpoint(ec).address());
    local_ = plain(control_.local_endpoint(ec).address());
    control_.set_option(tcp::no_delay(true), ec);
    // Replies and commands first try the socket directly (see write_control).
    control_.non_blocking(true, ec);
}

// A session alternates between two states. Waiting for the client, it holds
// no coroutine at all, only a readiness wait on its socket (an idle camera
// connection costs little more than the socket). When bytes arrive, serve()
// runs the commands there are and hands back to the wait.
void Session::start() {
    storage_ = shared_->storage();
    spawn([](Session& s) -> Task<void> {
        if (!s.closing_ && co_await s.reply(220, s.shared_->options.greeting)) {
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
    if (closing_ || timed_out_) {
        spawn([](Session& s) -> Task<void> { co_await s.finish(); });
        return;
    }
    watch(Watch::Control, shared_->options.idle_timeout);
    reading_command_ = true;
    control_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code&) {
        self->reading_command_ = false;
        // Whatever happened (data, end, error, timeout, shutdown) the read in
        // serve() or finish() tells.
        self->spawn([](Session& s) -> Task<void> { co_await s.serve(); });
    });
}

Task<void> Session::serve() {
    bool woke = true;
    while (!closing_ && !quit_ && !timed_out_) {
        boost::system::error_code ec;
        // Back to waiting once every complete line is done and nothing more is there.
        if (!woke && inbox_.find('\n') == std::string::npos && control_.available(ec) == 0 && !ec) {
            wait_for_input();
            co_return;
        }
        woke = false;
        auto line = co_await read_command();
        if (!line) break;
        co_await dispatch(*line);
    }
    co_await finish();
}

Task<void> Session::finish() {
    if (timed_out_) {
        shared_->log->info("{}: idle timeout", peer_.to_string());
        co_await reply(421, "Idle timeout, closing control connection");
    } else if (closing_ && !quit_) {
        cut_ = false;  // the farewell must still go out
        co_await reply(421, "Service not available, closing control connection");
    }
    end();
}

void Session::end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    close_data();
    boost::system::error_code ec;
    control_.shutdown(tcp::socket::shutdown_both, ec);
    control_.close(ec);
    std::lock_guard lock(shared_->sessions_mutex);
    shared_->sessions.erase(this);
}

void Session::begin_close() {
    closing_ = true;
    if (reading_command_) control_.cancel();
}

void Session::cut() {
    closing_ = true;
    cut_ = true;
    abort_transfer_ = true;
    close_data();
    control_.cancel();
}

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
    if (ended_ || deadline_ == Clock::time_point::max()) {
        timer_armed_ = false;
        return;
    }
    timer_armed_ = true;
    timer_.expires_at(deadline_);
    timer_.async_wait([weak = weak_from_this()](const boost::system::error_code&) {
        if (auto self = weak.lock()) self->on_timer();
    });
}

void Session::on_timer() {
    timer_armed_ = false;
    if (ended_) return;
    if (Clock::now() < deadline_) {  // moved meanwhile: sleep again
        arm_timer();
        return;
    }
    if (watch_ == Watch::Control) {
        timed_out_ = true;
        control_.cancel();
    } else if (watch_ == Watch::Data) {
        data_timed_out_ = true;
        close_data();
    }
    unwatch();
}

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
        std::tie(ec, n) = co_await asio::async_read_until(
            control_, asio::dynamic_buffer(inbox_, limits::kCommandLine), '\n', kAsTuple);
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

Task<void> Session::dispatch(std::string_view line) {
    auto parsed = parse_command_line(line);
    if (!parsed) {
        co_await reply(500, "Syntax error, command unrecognized");
        co_return;
    }
    const CommandSpec* rule = find_command(parsed->verb);
    if (!rule) {
        co_await reply(500, "Unknown command");
        co_return;
    }
    if (parsed->verb != "PASS") shared_->log->debug("{}: {} {}", peer_.to_string(), parsed->verb, parsed->arg);
    if (rule->needs_login && !user_) {
        co_await reply(530, "Please log in with USER and PASS");
        co_return;
    }
    if ((rule->arg == ArgRule::Required && !parsed->has_arg) || (rule->arg == ArgRule::None && parsed->has_arg)) {
        co_await reply(501, "Syntax error in parameters or arguments");
        co_return;
    }
    // RNFR only holds for the command right after it.
    if (parsed->verb != "RNTO") {
        if (parsed->verb != "RNFR") rename_from_.reset();
    }
    co_await (this->*rule->handler)(std::move(parsed->arg));
    if (parsed->verb == "RNTO") rename_from_.reset();
}

boost::system::error_code Session::take_available_input() {
    boost::system::error_code ec;
    if (inbox_.find('\n') != std::string::npos) return ec;
    char buf[1024];
    while (!ec && inbox_.size() < limits::kCommandLine) {
        const std::size_t room = std::min(sizeof buf, limits::kCommandLine - inbox_.size());
        const std::size_t got = control_.read_some(asio::buffer(buf, room), ec);
        inbox_.append(buf, got);
        if (inbox_.find('\n') != std::string::npos) return {};
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
    if (!ec) return asio::error::not_found;  // the cap is reached without an end of line
    return ec;
}

Task<bool> Session::write_control(std::string text) {
    if (cut_) co_return false;
    // A reply almost always fits the socket's buffer at once; only the rest,
    // if any, waits.
    boost::system::error_code sync_ec;
    std::size_t sent = control_.write_some(asio::buffer(text), sync_ec);
    if (sent == text.size()) co_return true;
    if (sync_ec && sync_ec != asio::error::would_block && sync_ec != asio::error::try_again) co_return false;
    const Watch saved = watch_;
    const auto saved_deadline = deadline_;
    if (deadline_ == Clock::time_point::max()) watch(Watch::Control, shared_->options.idle_timeout);
    auto [ec, n] = co_await asio::async_write(control_, asio::buffer(text.data() + sent, text.size() - sent), kAsTuple);
    watch_ = saved;
    deadline_ = saved_deadline;
    co_return !ec;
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
    std::string out = std::to_string(code) + "-" + std::string(first) + "\r\n";
    for (const auto& l : lines) out += " " + l + "\r\n";
    out += std::to_string(code) + " " + std::string(last) + "\r\n";
    co_return co_await write_control(std::move(out));
}

Task<void> Session::reply_error(const StorageError& error) {
    shared_->log->debug("{}: storage: {}", peer_.to_string(), error.message);
    switch (error.kind) {
        case ErrorKind::NotFound: co_await reply(550, "No such file or directory"); break;
        case ErrorKind::PermissionDenied: co_await reply(550, "Permission denied"); break;
        case ErrorKind::AlreadyExists: co_await reply(550, "File exists"); break;
        case ErrorKind::DirectoryNotEmpty: co_await reply(550, "Directory not empty"); break;
        case ErrorKind::NotADirectory: co_await reply(550, "Not a directory"); break;
        case ErrorKind::IsADirectory: co_await reply(550, "Is a directory"); break;
        case ErrorKind::InvalidName: co_await reply(553, "File name not allowed"); break;
        case ErrorKind::InvalidOffset: co_await reply(554, "Invalid REST parameter"); break;
        case ErrorKind::InsufficientSpace: co_await reply(452, "Insufficient storage space"); break;
        case ErrorKind::ConnectionClosed: co_await reply(426, "Connection closed"); break;
        case ErrorKind::LocalError: co_await reply(451, "Local error in processing"); break;
    }
}

Task<std::optional<std::string>> Session::path_arg(std::string_view arg) {
    if (!is_valid_utf8(arg)) {
        co_await reply(501, "Path is not valid UTF-8");
        co_return std::nullopt;
    }
    auto path = resolve_ftp_path(cwd_, arg);
    if (!path) {
        co_await reply(501, "Path too long");
        co_return std::nullopt;
    }
    co_return std::move(*path);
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

// ---- data connections ----

void Session::close_data() {
    boost::system::error_code ec;
    if (data_ && !native_busy_) {
#if !defined(_WIN32)
        // A socket an upload took out of the event loop is closed by hand.
        if (released_data_) {
            const int fd = *std::exchange(released_data_, std::nullopt);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
#endif
        data_->shutdown(tcp::socket::shutdown_both, ec);
        data_->close(ec);
    }
    if (passive_) passive_->close(ec);
}

void Session::reset_data() {
    close_data();
    data_.reset();
    passive_.reset();
    active_.reset();
}

bool Session::data_prepared() const { return passive_ || active_; }

Task<bool> Session::open_data() {
    data_timed_out_ = false;
    if (cut_) co_return false;
    watch(Watch::Data, shared_->options.data_connection_wait);
    bool ok = false;
    if (passive_) {
        // Only the client itself may connect: anyone else is turned away and
        // the wait goes on.
        while (!ok) {
            auto [ec, sock] = co_await passive_->async_accept(kAsTuple);
            if (ec) break;
            boost::system::error_code e2;
            const auto from = plain(sock.remote_endpoint(e2).address());
            if (!e2 && from == peer_) {
                data_ = std::make_unique<tcp::socket>(std::move(sock));
                ok = true;
            } else {
                shared_->log->warn("{}: refused data connection from {}", peer_.to_string(), from.to_string());
                sock.close(e2);
            }
        }
        boost::system::error_code ec;
        if (passive_) passive_->close(ec);
    } else if (active_) {
        auto sock = std::make_unique<tcp::socket>(control_.get_executor());
        boost::system::error_code ec;
        sock->open(active_->protocol(), ec);
        if (!ec) sock->bind(tcp::endpoint(local_, 0), ec);
        if (!ec) {
            data_ = std::move(sock);
            auto [cec] = co_await data_->async_connect(*active_, kAsTuple);
            ok = !cec;
            if (!ok) data_.reset();
        }
    }
    unwatch();
    if (!ok || cut_) co_return false;
    co_return co_await reply(150, "Opening data connection");
}

Task<bool> Session::send_data(std::string_view bytes) {
    if (!co_await open_data()) co_return false;
    watch(Watch::Data, shared_->options.idle_timeout);
    auto [ec, n] = co_await asio::async_write(*data_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    unwatch();
    co_return !ec;
}

// ---- login and session commands ----

Task<void> Session::cmd_user(std::string arg) {
    if (arg.size() > limits::kUserName) {
        co_await reply(501, "User name too long");
        co_return;
    }
    user_.reset();
    pending_user_ = arg;
    // A user that needs no password is in at once.
    auto user = co_await shared_->authenticator->authenticate(arg, std::nullopt);
    if (user) {
        user_ = std::move(*user);
        shared_->log->info("{}: user {} logged in", peer_.to_string(), user_->name);
        co_await reply(230, "Login successful");
    } else {
        co_await reply(331, "Password required");
    }
}

Task<void> Session::cmd_pass(std::string arg) {
    if (user_) {
        co_await reply(230, "Already logged in");
        co_return;
    }
    if (pending_user_.empty()) {
        co_await reply(503, "Login with USER first");
        co_return;
    }
    if (arg.size() > limits::kPassword) {
        co_await reply(501, "Password too long");
        co_return;
    }
    auto user = co_await shared_->authenticator->authenticate(pending_user_, std::move(arg));
    if (!user) {
        shared_->log->warn("{}: login of {} refused: {}", peer_.to_string(), pending_user_, user.error().message);
        pending_user_.clear();
        co_await reply(530, "Authentication failed");
        co_return;
    }
    user_ = std::move(*user);
    shared_->log->info("{}: user {} logged in", peer_.to_string(), user_->name);
    co_await reply(230, "Login successful");
}

Task<void> Session::cmd_quit(std::string) {
    quit_ = true;
    co_await reply(221, "Goodbye");
}

Task<void> Session::cmd_noop(std::string) { co_await reply(200, "NOOP ok"); }

Task<void> Session::cmd_syst(std::string) { co_await reply(215, "UNIX Type: L8"); }

Task<void> Session::cmd_feat(std::string) {
    static const std::vector<std::string> features = {
        "EPRT", "EPSV", "MDTM", "MLST type*;size*;modify*;", "PASV", "REST STREAM", "SIZE", "TVFS", "UTF8"};
    co_await reply_lines(211, "Features:", features, "End");
}

Task<void> Session::cmd_opts(std::string arg) {
    const std::string u = upper(arg);
    if (u == "UTF8 ON" || u == "UTF8") {
        co_await reply(200, "Always in UTF8 mode");
    } else if (u.rfind("MLST", 0) == 0) {
        co_await reply(200, "MLST OPTS type;size;modify;");
    } else {
        co_await reply(501, "Option not understood");
    }
}

Task<void> Session::cmd_help(std::string) {
    std::vector<std::string> lines;
    std::string row;
    int k = 0;
    for (const auto& c : commands()) {
        row += std::string(c.verb);
        row.append(6 - c.verb.size(), ' ');
        if (++k % 8 == 0) {
            lines.push_back(row);
            row.clear();
        }
    }
    if (!row.empty()) lines.push_back(row);
    co_await reply_lines(214, "The following commands are recognized:", lines, "Help OK");
}

Task<void> Session::cmd_stat(std::string arg) {
    if (arg.empty()) {
        std::vector<std::string> lines;
        lines.push_back("Connected to " + peer_.to_string());
        lines.push_back("Logged in as " + user_->name);
        lines.push_back("TYPE: BINARY");
        co_await reply_lines(211, "FTP server status:", lines, "End of status");
        co_return;
    }
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto entries = co_await storage_->list(*user_, *path);
    if (!entries) {
        co_await reply_error(entries.error());
        co_return;
    }
    std::vector<std::string> lines;
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : *entries) lines.push_back(format_list_line(e, now));
    const std::string title = "Status of " + *path + ":";
    co_await reply_lines(213, title, lines, "End of status");
}

Task<void> Session::cmd_pwd(std::string) {
    const std::string text = quote_path(cwd_) + " is the current directory";
    co_await reply(257, text);
}

Task<void> Session::cmd_cwd(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto ok = co_await storage_->change_dir(*user_, *path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    cwd_ = std::move(*path);
    const std::string text = "Directory changed to " + cwd_;
    co_await reply(250, text);
}

Task<void> Session::cmd_cdup(std::string) {
    std::string up = "..";
    co_await cmd_cwd(std::move(up));
}

Task<void> Session::cmd_type(std::string arg) {
    const std::string u = upper(arg);
    if (u == "I" || u == "L 8") {
        co_await reply(200, "Type set to I");
    } else if (u == "A" || u == "A N") {
        // Files are kept byte for byte in either type, as cameras expect.
        co_await reply(200, "Type set to A");
    } else {
        co_await reply(504, "Type not implemented");
    }
}

Task<void> Session::cmd_mode(std::string arg) {
    if (upper(arg) == "S")
        co_await reply(200, "Mode set to S");
    else
        co_await reply(504, "Only stream mode is supported");
}

Task<void> Session::cmd_stru(std::string arg) {
    if (upper(arg) == "F")
        co_await reply(200, "Structure set to F");
    else
        co_await reply(504, "Only file structure is supported");
}

// ---- data connection set-up ----

namespace {
thread_local std::minstd_rand g_port_random{std::random_device{}()};
}

Task<void> Session::cmd_pasv(std::string) {
    if (epsv_all_) {
        co_await reply(501, "PASV not allowed after EPSV ALL");
        co_return;
    }
    if (!local_.is_v4()) {
        co_await reply(425, "Use EPSV with IPv6");
        co_return;
    }
    co_await passive(false);
}

Task<void> Session::cmd_epsv(std::string arg) {
    if (!arg.empty()) {
        if (upper(arg) == "ALL") {
            epsv_all_ = true;
            co_await reply(200, "EPSV ALL ok");
            co_return;
        }
        if (arg != "1" && arg != "2") {
            co_await reply(522, "Network protocol not supported, use (1,2)");
            co_return;
        }
    }
    co_await passive(true);
}

Task<void> Session::passive(bool extended) {
    reset_data();
    const auto& o = shared_->options;
    const unsigned lo = o.passive_port_min, hi = std::max(o.passive_port_min, o.passive_port_max);
    const unsigned span = hi - lo + 1;
    const unsigned start = static_cast<unsigned>(g_port_random() % span);
    auto acceptor = std::make_unique<tcp::acceptor>(control_.get_executor());
    boost::system::error_code ec;
    acceptor->open(local_.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    bool bound = false;
    for (unsigned k = 0; k < span && !ec && !bound; ++k) {
        const auto port = static_cast<std::uint16_t>(lo + (start + k) % span);
        boost::system::error_code bec;
        acceptor->bind(tcp::endpoint(local_, port), bec);
        bound = !bec;
    }
    if (bound) acceptor->listen(4, ec);
    if (ec || !bound) {
        shared_->log->warn("{}: no passive port free in {}-{}", peer_.to_string(), lo, hi);
        co_await reply(425, "Can't open passive connection");
        co_return;
    }
    const auto port = acceptor->local_endpoint(ec).port();
    passive_ = std::move(acceptor);
    if (!extended) {
        const auto b = local_.to_v4().to_bytes();
        const std::string text = "Entering Passive Mode (" + std::to_string(b[0]) + "," + std::to_string(b[1]) + "," +
                                std::to_string(b[2]) + "," + std::to_string(b[3]) + "," + std::to_string(port / 256) +
                                "," + std::to_string(port % 256) + ").";
        co_await reply(227, text);
    } else {
        const std::string text = "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
        co_await reply(229, text);
    }
}

Task<bool> Session::set_active(std::optional<asio::ip::address> address, std::uint16_t port) {
    // No third-party transfers: the data connection goes back to the client
    // itself, and never to a privileged port.
    if (epsv_all_) {
        co_await reply(501, "PORT not allowed after EPSV ALL");
        co_return false;
    }
    if (!address || plain(*address) != peer_) {
        shared_->log->warn("{}: refused data connection to a foreign address", peer_.to_string());
        co_await reply(501, "Rejected data connection to foreign address");
        co_return false;
    }
    if (port < limits::kLowestActivePort) {
        co_await reply(501, "Rejected data connection to privileged port");
        co_return false;
    }
    reset_data();
    active_ = tcp::endpoint(*address, port);
    co_return true;
}

Task<void> Session::cmd_port(std::string arg) {
    auto hp = parse_port_argument(arg);
    if (!hp) {
        co_await reply(501, "Malformed PORT argument");
        co_return;
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->address, ec);
    if (co_await set_active(ec ? std::nullopt : std::optional(addr), hp->port))
        co_await reply(200, "PORT command successful");
}

Task<void> Session::cmd_eprt(std::string arg) {
    auto hp = parse_eprt_argument(arg);
    if (!hp) {
        co_await reply(hp.error().message == "unsupported network protocol" ? 522 : 501,
                       hp.error().message == "unsupported network protocol"
                           ? "Network protocol not supported, use (1,2)"
                           : "Malformed EPRT argument");
        co_return;
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->address, ec);
    if (!ec && (addr.is_v4() != (hp->family == 4))) ec = asio::error::invalid_argument;
    if (co_await set_active(ec ? std::nullopt : std::optional(addr), hp->port))
        co_await reply(200, "EPRT command successful");
}

// ---- listings and information ----

Task<void> Session::cmd_list(std::string arg) { co_await listing(std::move(arg), kList); }
Task<void> Session::cmd_nlst(std::string arg) { co_await listing(std::move(arg), kNlst); }
Task<void> Session::cmd_mlsd(std::string arg) { co_await listing(std::move(arg), kMlsd); }

Task<void> Session::listing(std::string arg, int style) {
    if (style != kMlsd) {
        // "ls" options such as -la are accepted and ignored.
        std::string_view a = arg;
        while (!a.empty() && a.front() == '-') {
            auto sp = a.find(' ');
            a = sp == std::string_view::npos ? std::string_view{} : a.substr(sp + 1);
        }
        arg = std::string(a);
    }
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    if (!data_prepared()) {
        co_await reply(425, "Use PORT or PASV first");
        co_return;
    }
    std::vector<DirEntry> entries;
    auto meta = co_await storage_->metadata(*user_, *path);
    if (meta && meta->kind != FileKind::Directory && style != kMlsd) {
        entries.push_back(DirEntry{std::string(ftp_basename(*path)), *meta});
    } else {
        auto listed = co_await storage_->list(*user_, *path);
        if (!listed) {
            reset_data();
            co_await reply_error(listed.error());
            co_return;
        }
        entries = std::move(*listed);
    }
    std::string out;
    const auto now = std::chrono::system_clock::now();
    for (const auto& e : entries) {
        if (style == kList)
            out += format_list_line(e, now);
        else if (style == kNlst)
            out += e.name;
        else
            out += format_facts(e.meta) + " " + e.name;
        out += "\r\n";
    }
    const bool sent = co_await send_data(out);
    reset_data();
    if (!sent)
        co_await reply(data_timed_out_ || !cut_ ? 425 : 426, "Can't open data connection");
    else
        co_await reply(226, "Transfer complete");
}

Task<void> Session::cmd_mlst(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto meta = co_await storage_->metadata(*user_, *path);
    if (!meta) {
        co_await reply_error(meta.error());
        co_return;
    }
    std::vector<std::string> lines;
    lines.push_back(format_facts(*meta) + " " + *path);
    const std::string title = "Listing " + *path;
    co_await reply_lines(250, title, lines, "End");
}

Task<void> Session::cmd_size(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto meta = co_await storage_->metadata(*user_, *path);
    if (!meta) {
        co_await reply_error(meta.error());
    } else if (meta->kind == FileKind::Directory) {
        co_await reply(550, "Not a regular file");
    } else {
        const std::string text = std::to_string(meta->size);
        co_await reply(213, text);
    }
}

Task<void> Session::cmd_mdtm(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto meta = co_await storage_->metadata(*user_, *path);
    if (!meta)
        co_await reply_error(meta.error());
    else
        co_await reply(213, format_timeval(meta->modified));
}

// ---- transfers ----

Task<void> Session::cmd_retr(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    if (!data_prepared()) {
        co_await reply(425, "Use PORT or PASV first");
        co_return;
    }
    const std::uint64_t offset = std::exchange(rest_, 0);  // a restart offset serves one transfer
    auto reader = co_await storage_->download(*user_, *path, offset);
    if (!reader) {
        reset_data();
        co_await reply_error(reader.error());
        co_return;
    }
    if (!co_await open_data()) {
        reset_data();
        co_await reply(425, "Can't open data connection");
        co_return;
    }
    std::unique_ptr<char[]> buf(new char[limits::kTransferChunk]);
    std::uint64_t total = 0;
    std::optional<StorageError> failure;
    for (;;) {
        auto n = co_await (*reader)->read({buf.get(), limits::kTransferChunk});
        if (!n) {
            failure = n.error();
            break;
        }
        if (*n == 0) break;
        watch(Watch::Data, shared_->options.idle_timeout);
        auto [ec, w] = co_await asio::async_write(*data_, asio::buffer(buf.get(), *n), kAsTuple);
        unwatch();
        if (ec) {
            failure = StorageError{ErrorKind::ConnectionClosed, ec.message()};
            break;
        }
        total += *n;
    }
    reset_data();
    if (failure) {
        co_await reply_error(*failure);
        co_return;
    }
    co_await notify(EventKind::DownloadCompleted, *path, total);
    co_await reply(226, "Transfer complete");
}

Task<void> Session::cmd_stor(std::string arg) { co_await store(std::move(arg), UploadStart::Mode::Replace); }
Task<void> Session::cmd_appe(std::string arg) { co_await store(std::move(arg), UploadStart::Mode::Append); }

Task<void> Session::store(std::string arg, UploadStart::Mode mode) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    if (!data_prepared()) {
        co_await reply(425, "Use PORT or PASV first");
        co_return;
    }
    UploadStart start{mode, 0};
    const std::uint64_t offset = std::exchange(rest_, 0);  // a restart offset serves one transfer
    if (mode == UploadStart::Mode::Replace && offset > 0) start = UploadStart{UploadStart::Mode::At, offset};
    UploadSource source(*this);
    auto written = co_await storage_->upload(*user_, *path, start, source);
    native_busy_ = false;
    unwatch();
    reset_data();
    if (!written) {
        if (source.open_failed()) {
            co_await reply(425, "Can't open data connection");
        } else {
            const StorageError error = cut_ ? StorageError{ErrorKind::ConnectionClosed, "cut off"} : written.error();
            co_await reply_error(error);
        }
        co_return;
    }
    // The listener has the upload before the client hears of its success.
    if (!co_await notify(EventKind::UploadCompleted, *path, *written)) {
        co_await reply(451, "Local error in processing");
        co_return;
    }
    co_await reply(226, "Transfer complete");
}

Task<void> Session::cmd_rest(std::string arg) {
    auto offset = parse_u64(arg);
    if (!offset) {
        co_await reply(501, "Invalid REST parameter");
        co_return;
    }
    rest_ = *offset;
    const std::string text = "Restarting at " + std::to_string(*offset) + ". Send STORE or RETRIEVE.";
    co_await reply(350, text);
}

Task<void> Session::cmd_allo(std::string) {
    // 200 rather than 202: some embedded clients take 202 for a failure.
    co_await reply(200, "ALLO ok");
}

Task<void> Session::cmd_abor(std::string) {
    reset_data();
    co_await reply(225, "No transfer to abort");
}

// ---- file and directory changes ----

Task<void> Session::cmd_dele(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto ok = co_await storage_->remove_file(*user_, *path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::FileDeleted, *path);
    co_await reply(250, "File removed");
}

Task<void> Session::cmd_rnfr(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto meta = co_await storage_->metadata(*user_, *path);
    if (!meta) {
        co_await reply_error(meta.error());
        co_return;
    }
    rename_from_ = std::move(*path);
    co_await reply(350, "Ready for destination name");
}

Task<void> Session::cmd_rnto(std::string arg) {
    if (!rename_from_) {
        co_await reply(503, "Bad sequence of commands");
        co_return;
    }
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto ok = co_await storage_->rename(*user_, *rename_from_, *path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    if (!co_await notify(EventKind::RenameCompleted, *path, 0, &*rename_from_)) {
        co_await reply(451, "Local error in processing");
        co_return;
    }
    co_await reply(250, "Rename successful");
}

Task<void> Session::cmd_mkd(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto ok = co_await storage_->make_dir(*user_, *path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::DirectoryCreated, *path);
    const std::string text = quote_path(*path) + " created";
    co_await reply(257, text);
}

Task<void> Session::cmd_rmd(std::string arg) {
    auto path = co_await path_arg(arg);
    if (!path) co_return;
    auto ok = co_await storage_->remove_dir(*user_, *path);
    if (!ok) {
        co_await reply_error(ok.error());
        co_return;
    }
    co_await notify(EventKind::DirectoryRemoved, *path);
    co_await reply(250, "Directory removed");
}

}  // namespace norvelle::ftpd
