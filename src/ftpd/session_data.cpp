// Data connections: preparing one (PASV, EPSV, PORT, EPRT), opening it for a
// transfer, closing it (and ABOR between transfers).
#include <algorithm>
#include <boost/asio/write.hpp>
#include <random>

#include "base/text.hpp"
#include "ftpd/host_port.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/session.hpp"
#include "ftpd/session_common.hpp"
#include "platform/tcp_socket.hpp"

namespace norvelle::ftpd {

namespace asio = boost::asio;
using asio::ip::tcp;
using rt::Task;

namespace {
thread_local std::minstd_rand g_port_random{std::random_device{}()};
}

// ---- preparing ----

Task<void> Session::cmd_pasv(Request) {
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

Task<void> Session::cmd_epsv(Request r) {
    if (!r.arg.empty()) {
        if (iequals_ascii(r.arg, "ALL")) {
            epsv_all_ = true;
            co_await reply(200, "EPSV ALL ok");
            co_return;
        }
        if (r.arg != "1" && r.arg != "2") {
            co_await reply(522, "Network protocol not supported, use (1,2)");
            co_return;
        }
    }
    co_await passive(true);
}

Task<void> Session::passive(bool extended) {
    reset_data();
    auto acceptor = listen_passive();
    if (!acceptor) {
        co_await reply(425, "Can't open passive connection");
        co_return;
    }
    boost::system::error_code ec;
    const auto port = acceptor->local_endpoint(ec).port();
    passive_ = std::move(acceptor);
    if (!extended) {
        const auto b = local_.to_v4().to_bytes();
        const std::string text = "Entering Passive Mode (" + std::to_string(b[0]) + "," +
                                 std::to_string(b[1]) + "," + std::to_string(b[2]) + "," +
                                 std::to_string(b[3]) + "," + std::to_string(port / 256) + "," +
                                 std::to_string(port % 256) + ").";
        co_await reply(227, text);
    } else {
        const std::string text = "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
        co_await reply(229, text);
    }
}

// Listens on a free port of the configured range, trying the ports from a
// random one on so that the next data port is hard to guess.
std::unique_ptr<tcp::acceptor> Session::listen_passive() {
    const auto& o = shared_->options;
    const unsigned lo = o.passive_port_min, hi = std::max(o.passive_port_min, o.passive_port_max);
    const unsigned span = hi - lo + 1;
    const unsigned start = static_cast<unsigned>(g_port_random() % span);
    auto acceptor = std::make_unique<tcp::acceptor>(control_.get_executor());
    boost::system::error_code ec;
    acceptor->open(local_.is_v4() ? tcp::v4() : tcp::v6(), ec);
    if (!ec) ec = platform::claim_listen_address(*acceptor);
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
        return nullptr;
    }
    return acceptor;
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

Task<void> Session::cmd_port(Request r) {
    auto hp = parse_port_argument(r.arg);
    if (!hp) {
        co_await reply(501, "Malformed PORT argument");
        co_return;
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->address, ec);
    if (co_await set_active(ec ? std::nullopt : std::optional(addr), hp->port))
        co_await reply(200, "PORT command successful");
}

Task<void> Session::cmd_eprt(Request r) {
    auto hp = parse_eprt_argument(r.arg);
    if (!hp && hp.error() == HostPortError::UnsupportedProtocol) {
        co_await reply(522, "Network protocol not supported, use (1,2)");
        co_return;
    }
    if (!hp) {
        co_await reply(501, "Malformed EPRT argument");
        co_return;
    }
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->address, ec);
    if (!ec && (addr.is_v4() != (hp->family == 4))) ec = asio::error::invalid_argument;
    if (co_await set_active(ec ? std::nullopt : std::optional(addr), hp->port))
        co_await reply(200, "EPRT command successful");
}

// ABOR between transfers: there is nothing to abort (an ABOR during one ends
// it: session_transfer_control.cpp), only a prepared data connection to drop.
Task<void> Session::cmd_abor(Request) {
    reset_data();
    co_await reply(225, "No transfer to abort");
}

// ---- opening and closing ----

void Session::close_data() {
    boost::system::error_code ec;
    if (data_ && native_busy_) {
        // A storage thread may be reading it: the socket stays open until the
        // upload returns, and only its wait on the event loop ends now.
        if (data_->is_open()) data_->cancel(ec);
    } else if (data_) {
        // A socket an upload took out of the event loop is closed by hand.
        if (released_data_) {
            const platform::NativeSocket socket = *std::exchange(released_data_, std::nullopt);
            platform::shutdown_socket(socket);
            platform::close_socket(socket);
        }
        data_->shutdown(tcp::socket::shutdown_both, ec);
        data_->close(ec);
    }
    if (passive_) passive_->close(ec);
}

void Session::reset_data() {
    close_data();
    data_tls_.reset();
    data_.reset();
    passive_.reset();
    active_.reset();
}

bool Session::data_prepared() const {
    return passive_ || active_;
}

// Opens the prepared data connection under the data connection wait and
// announces it with 150; false when it did not come about.
Task<bool> Session::open_data() {
    data_timed_out_ = false;
    if (life_ == Life::Cut) co_return false;
    watch(Watch::Data, shared_->options.data_connection_wait);
    bool ok = false;
    if (passive_)
        ok = co_await accept_passive();
    else if (active_)
        ok = co_await connect_active();
    unwatch();
    if (!ok || life_ == Life::Cut) co_return false;
    if (!co_await reply(150, "Opening data connection")) co_return false;
    // The client starts a protected data connection's handshake once it has
    // the 150 (Python's ftplib, for one, waits for it).
    if (protect_data_) co_return co_await protect_data();
    co_return true;
}

// Only the client itself may connect: anyone else is turned away and the wait goes on.
Task<bool> Session::accept_passive() {
    bool ok = false;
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
    co_return ok;
}

// Connects from the address the client reached the server on.
Task<bool> Session::connect_active() {
    auto sock = std::make_unique<tcp::socket>(control_.get_executor());
    boost::system::error_code ec;
    sock->open(active_->protocol(), ec);
    if (!ec) sock->bind(tcp::endpoint(local_, 0), ec);
    if (ec) co_return false;
    data_ = std::move(sock);
    auto [cec] = co_await data_->async_connect(*active_, kAsTuple);
    if (cec) data_.reset();
    co_return !cec;
}

Task<Outcome<void>> Session::write_data(std::string_view bytes) {
    if (!data_) co_return StorageError{ErrorKind::ConnectionClosed, "data connection closed"};
    watch(Watch::Data, shared_->options.data_connection_wait);
    if (data_tls_) {
        const tls::Step sent = co_await drive(*data_, [&] { return data_tls_->write(bytes); });
        unwatch();
        if (sent.want != tls::Want::Done) co_return StorageError{ErrorKind::ConnectionClosed, sent.error};
        co_return Outcome<void>{};
    }
    auto [ec, n] = co_await asio::async_write(*data_, asio::buffer(bytes.data(), bytes.size()), kAsTuple);
    unwatch();
    if (ec) co_return StorageError{ErrorKind::ConnectionClosed, ec.message()};
    co_return Outcome<void>{};
}

}  // namespace norvelle::ftpd
