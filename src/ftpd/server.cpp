#include "ftpd/server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"
#include "platform/tcp_socket.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;
using rt::Task;
using rt::use_task;

namespace {

constexpr std::chrono::milliseconds kShutdownPoll{10};
constexpr std::chrono::milliseconds kAcceptRetry{100};

Task<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kAsTuple);
}

void refuse(tcp::socket& socket, std::string_view reply) {
    // The kernel's send buffer of a fresh connection takes this short line at once.
    boost::system::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(reply.data(), reply.size()), ec);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

void refuse_busy(tcp::socket& socket) {
    refuse(socket, "421 Too many connections, try again later\r\n");
}

struct Refusal {
    std::string_view reply;
};

// Whether the peer's address may open one more session: not while it is
// refused for failed logins, nor beyond its share of the connections.
std::optional<Refusal> refusal_for_address(Server::Shared& shared, const tcp::socket& socket) {
    boost::system::error_code ec;
    const auto peer = plain(socket.remote_endpoint(ec).address());
    if (ec) return Refusal{"421 Service not available\r\n"};
    if (shared.login_guard->refused(peer, std::chrono::steady_clock::now())) {
        shared.log->warn("{}: refused, too many failed logins", peer.to_string());
        if (shared.listener) {
            try {
                shared.listener->on_problem(PeerProblem{PeerProblemKind::LockedOut, peer.to_string(), {}});
            } catch (const std::exception&) {  // the refusal goes out all the same
            }
        }
        return Refusal{"421 Too many failed logins from your address, try again later\r\n"};
    }
    // An address that completed no upload in this run shares what the kept
    // connections leave with every other such address.
    const bool uploader = shared.uploaders.known(peer);
    std::size_t from_peer = 0, not_logged_in = 0, newcomers = 0;
    {
        std::lock_guard lock(shared.sessions_mutex);
        for (const auto& [raw, session] : shared.sessions) {
            if (!uploader && !shared.uploaders.known(session->peer())) ++newcomers;
            if (session->peer() != peer) continue;
            ++from_peer;
            if (!session->logged_in()) ++not_logged_in;
        }
    }
    if (from_peer >= shared.options.max_connections_per_address ||
        not_logged_in >= shared.options.max_unauthenticated_per_address) {
        shared.log->warn("{}: connection limit of the address reached", peer.to_string());
        return Refusal{"421 Too many connections from your address, try again later\r\n"};
    }
    if (!uploader && newcomers >= connections_for_newcomers(shared.options.max_connections,
                                                            shared.options.connections_kept_for_uploaders)) {
        shared.log->warn("{}: the connections for addresses without an upload are taken", peer.to_string());
        return Refusal{"421 Too many connections, try again later\r\n"};
    }
    return std::nullopt;
}

void start_session(const std::shared_ptr<Server::Shared>& shared, tcp::socket socket) {
    auto session = std::make_shared<Session>(shared, std::move(socket));
    bool closing;
    {
        std::lock_guard lock(shared->sessions_mutex);
        shared->sessions.emplace(session.get(), session);
        closing = shared->closing;
    }
    if (closing) session->begin_close();
    asio::dispatch(session->executor(), [session] { session->start(); });
}

Task<void> accept_loop(std::shared_ptr<Server::Shared> shared) {
    for (;;) {
        auto [ec, socket] = co_await shared->acceptor->async_accept(
            rt::Executor(asio::make_strand(shared->executor)), kAsTuple);
        if (ec == asio::error::operation_aborted || !shared->acceptor->is_open()) co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little rather than spin.
            shared->log->warn("accept failed: {}", ec.message());
            co_await sleep_for(kAcceptRetry);
            continue;
        }
        std::size_t count;
        {
            std::lock_guard lock(shared->sessions_mutex);
            count = shared->sessions.size();
        }
        if (count >= shared->options.max_connections) {
            shared->log->warn("connection limit of {} reached", shared->options.max_connections);
            refuse_busy(socket);
            continue;
        }
        if (auto why = refusal_for_address(*shared, socket)) {
            refuse(socket, why->reply);
            continue;
        }
        start_session(shared, std::move(socket));
    }
}

Task<void> wait_for_shutdown(std::shared_ptr<Server::Shared> shared) {
    if (shared->shutdown) {
        co_await shared->shutdown();
    } else {
        // No indicator: serve until the task is cancelled.
        asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_task);
    }
}

template <class F>
void for_each_session(Server::Shared& shared, F f) {
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(shared.sessions_mutex);
        for (auto& [p, s] : shared.sessions) sessions.push_back(s);
    }
    for (auto& s : sessions) asio::post(s->executor(), [s, f] { f(*s); });
}

std::size_t session_count(Server::Shared& shared) {
    std::lock_guard lock(shared.sessions_mutex);
    return shared.sessions.size();
}

}  // namespace

std::size_t connections_that_fit(std::uint64_t descriptors, std::size_t wanted) {
    if (descriptors == 0) return wanted;
    if (descriptors <= limits::kDescriptorsKept) return 1;
    const std::uint64_t fit = (descriptors - limits::kDescriptorsKept) / limits::kDescriptorsPerSession;
    return static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(fit, wanted)));
}

std::size_t connections_for_newcomers(std::size_t max_connections, std::size_t kept) {
    return max_connections - std::min(kept, max_connections / 2);
}

Server::Server(rt::Executor executor, ServerOptions options, std::shared_ptr<Authenticator> authenticator,
               StorageFactory storage, std::shared_ptr<DataEventListener> listener,
               ShutdownIndicator shutdown)
    : shared_(std::make_shared<Shared>()) {
    shared_->executor = std::move(executor);
    shared_->options = std::move(options);
    shared_->authenticator = std::move(authenticator);
    shared_->storage = std::move(storage);
    shared_->listener = std::move(listener);
    shared_->shutdown = std::move(shutdown);
    shared_->log = log::get(log::kFtpd);
    const auto& o = shared_->options;
    shared_->login_guard = std::make_unique<LoginGuard>(
        LoginGuard::Policy{o.address_login_failures, o.address_failure_window, o.address_lockout,
                           limits::kLoginGuardAddresses, o.failed_login_delay, limits::kFailedLoginGap});
}

Server::~Server() {
    boost::system::error_code ec;
    if (shared_->acceptor) shared_->acceptor->close(ec);
}

Status Server::bind() {
    if (shared_->acceptor) return {};
    boost::system::error_code ec;
    auto address = asio::ip::make_address(shared_->options.address, ec);
    if (ec) return fail(ec.message(), "listen address " + shared_->options.address);
    const tcp::endpoint endpoint(address, shared_->options.port);
    tcp::acceptor acceptor(shared_->executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) ec = platform::claim_listen_address(acceptor);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec, ec.message());
    shared_->port = acceptor.local_endpoint(ec).port();
    shared_->acceptor.emplace(std::move(acceptor));
    return {};
}

std::uint16_t Server::local_port() const {
    return shared_->port;
}

std::size_t Server::connection_count() const {
    return session_count(*shared_);
}

Task<Status> Server::run() {
    // The shutdown below must run to its end even when this task is cancelled.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (auto bound = bind(); !bound) co_return bound;
    auto shared = shared_;
    shared->log->info("FTP server listening on {}:{}", shared->options.address, shared->port.load());

    try {
        co_await (accept_loop(shared) || wait_for_shutdown(shared));
    } catch (const std::exception& e) {
        shared->log->warn("server wait ended: {}", e.what());
    }

    // Stop accepting; idle connections go at once, busy ones finish their command.
    boost::system::error_code ec;
    shared->acceptor->close(ec);
    {
        std::lock_guard lock(shared->sessions_mutex);
        shared->closing = true;
    }
    for_each_session(*shared, [](Session& s) { s.begin_close(); });

    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto grace_end = std::chrono::steady_clock::now() + shared->options.grace_period;
    while (session_count(*shared) > 0 && std::chrono::steady_clock::now() < grace_end) {
        timer.expires_after(kShutdownPoll);
        co_await timer.async_wait(kAsTuple);
    }
    // What is left is cut off. Each session still finishes a disk operation or
    // a listener call under way, so this wait is short.
    if (session_count(*shared) > 0) {
        shared->log->info("cutting {} connection(s) after the grace period", session_count(*shared));
        for_each_session(*shared, [](Session& s) { s.cut(); });
    }
    while (session_count(*shared) > 0) {
        timer.expires_after(kShutdownPoll);
        co_await timer.async_wait(kAsTuple);
    }
    shared->log->info("FTP server stopped");
    co_return Status{};
}

}  // namespace norvelle::ftpd
