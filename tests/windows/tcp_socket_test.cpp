// The forward client's socket over Winsock, and the stop signal's registry of
// socket duplicates: a stop ends a blocked read at once, and a duplicate never
// reaches a connection its owner has closed.
#include "platform/tcp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <future>

#include "base/error_advice.hpp"
#include "check.hpp"
#include "platform/service_control.hpp"
#include "support.hpp"

using namespace norvelle;
using platform::TcpSocket;
using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 and the connections it accepts.
class Listener {
  public:
    explicit Listener(int backlog = 8) {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(s_, backlog);
        int len = sizeof a;
        ::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::closesocket(s_); }
    platform::TcpEndpoint endpoint() const { return {boost::asio::ip::address_v4::loopback(), port_}; }
    SOCKET accept() { return ::accept(s_, nullptr, nullptr); }

  private:
    SOCKET s_;
    unsigned short port_ = 0;
};

TcpSocket connect_to(const Listener& l) {
    auto r = TcpSocket::connect(l.endpoint(), 2s, 100ms, [] { return false; });
    if (auto* e = std::get_if<TcpSocket::ConnectError>(&r))
        throw std::runtime_error("connect: " + e->message);
    return std::move(std::get<TcpSocket>(r));
}

std::string receive_some(TcpSocket& s) {
    char buf[64];
    auto n = s.receive(buf, sizeof buf);
    return n ? std::string(buf, *n) : "error: " + n.error().message;
}

bool peer_echoes(SOCKET peer, TcpSocket& s) {
    if (!s.send_all("ping", 4)) return false;
    char buf[4];
    if (::recv(peer, buf, 4, MSG_WAITALL) != 4) return false;
    ::send(peer, "pong", 4, 0);
    return receive_some(s) == "pong";
}

}  // namespace

TEST(TcpSocket, ConnectSendReceiveShutdown) {
    Listener l;
    TcpSocket s = connect_to(l);
    SOCKET peer = l.accept();
    REQUIRE(peer != INVALID_SOCKET);
    CHECK(peer_echoes(peer, s));
    auto ep = s.peer();
    REQUIRE(ep);
    CHECK_EQ(ep->port(), l.endpoint().port());

    REQUIRE(s.shutdown_send());
    char buf[8];
    CHECK_EQ(::recv(peer, buf, sizeof buf, 0), 0);  // the peer sees the end of the stream

    REQUIRE(s.set_timeouts(200ms));
    CHECK_EQ(receive_some(s), std::string("error: read timed out"));
    ::closesocket(peer);
}

TEST(TcpSocket, ConnectFailures) {
    using platform::ConnectFailure;
    struct Row {
        const char* what;
        std::function<platform::TcpEndpoint()> to;
        bool stop;
        ConnectFailure expected;
    };
    // A listener whose queue is full drops further handshakes, so a connection
    // neither succeeds nor fails before the deadline.
    Listener full(0);
    std::vector<TcpSocket> queued;
    for (int i = 0; i < 4; ++i) {
        auto r = TcpSocket::connect(full.endpoint(), 300ms, 100ms, [] { return false; });
        if (auto* s = std::get_if<TcpSocket>(&r)) queued.push_back(std::move(*s));
    }
    const Row rows[] = {
        {"closed port", [] { return Listener().endpoint(); }, false, ConnectFailure::Refused},
        {"stopped", [&] { return full.endpoint(); }, true, ConnectFailure::Stopped},
        {"no answer", [&] { return full.endpoint(); }, false, ConnectFailure::TimedOut},
    };
    for (const auto& row : rows) {
        SCOPE(row.what);
        const auto to = row.to();
        const auto start = std::chrono::steady_clock::now();
        auto r = TcpSocket::connect(to, 500ms, 100ms, [&] { return row.stop; });
        auto* e = std::get_if<TcpSocket::ConnectError>(&r);
        REQUIRE(e);
        CHECK(e->kind == row.expected);
        if (row.expected == ConnectFailure::Refused) {
            CHECK(!e->message.empty());
            // Winsock's own number, which the user's advice is chosen by.
            CHECK_EQ(e->code.value(), WSAECONNREFUSED);
            CHECK(known_failure(e->code) == KnownFailure::ConnectionRefused);
        }
        CHECK(std::chrono::steady_clock::now() - start < 2s);
    }
}

TEST(ServiceControl, StopEndsReadsBlockedAndLater) {
    Listener l;
    TcpSocket blocked = connect_to(l);
    SOCKET blocked_peer = l.accept();
    TcpSocket idle = connect_to(l);
    SOCKET idle_peer = l.accept();
    ServiceControl control;
    REQUIRE(control.register_socket(blocked.native_handle()));
    REQUIRE(control.register_socket(idle.native_handle()));
    CHECK_EQ(control.registered_count(), std::size_t{2});
    auto reader = std::async(std::launch::async, [&] { return receive_some(blocked); });
    CHECK(reader.wait_for(300ms) == std::future_status::timeout);  // blocked, nothing to read
    control.stop();
    const bool ended = reader.wait_for(3s) == std::future_status::ready;
    // A read that starts after the stop does not block either.
    auto late = std::async(std::launch::async, [&] { return receive_some(idle); });
    const bool late_ended = late.wait_for(3s) == std::future_status::ready;
    ::closesocket(blocked_peer);  // ends both reads in any case, so a failure cannot hang the run
    ::closesocket(idle_peer);
    CHECK(ended);
    CHECK(late_ended);
    for (const std::string& got : {reader.get(), late.get()})
        CHECK(got.empty() || got.rfind("error: ", 0) == 0);
    CHECK(!control.register_socket(blocked.native_handle()));  // after the stop nothing more is taken
}

TEST(ServiceControl, ADuplicateNeverReachesAnotherConnection) {
    Listener l;
    ServiceControl control;
    {
        TcpSocket first = connect_to(l);
        SOCKET first_peer = l.accept();
        REQUIRE(control.register_socket(first.native_handle()));
        // Closing the duplicates leaves the connection itself alone.
        control.close_sockets();
        CHECK_EQ(control.registered_count(), std::size_t{0});
        CHECK(peer_echoes(first_peer, first));
        REQUIRE(control.register_socket(first.native_handle()));
        ::closesocket(first_peer);
    }
    // The first connection is closed by its owner; its handle number may come
    // back for the next one, which the registry's duplicate must not touch.
    TcpSocket second = connect_to(l);
    SOCKET second_peer = l.accept();
    control.stop();
    CHECK(peer_echoes(second_peer, second));
    ::closesocket(second_peer);
}
