// Winsock side of the forward client's socket, and of the stop signal's
// socket duplicates (WSADuplicateSocketW: a second descriptor on the same
// connection, whose shutdown ends the first one's blocked calls).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <variant>

#include "platform/tcp_socket.hpp"
#include "platform/windows_text.hpp"

namespace norvelle::platform {
namespace {

std::string wsa_text(int err) {
    return win::error_text(static_cast<DWORD>(err));
}

TcpSocket::ConnectError refused(int err) {
    return {ConnectFailure::Refused, wsa_text(err), std::error_code(err, std::system_category())};
}

// Winsock must be started once in the process before the first call.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

bool set_nonblocking(SOCKET s, bool on) {
    u_long mode = on ? 1 : 0;
    return ::ioctlsocket(s, FIONBIO, &mode) == 0;
}

SOCKET as_socket(NativeSocket s) {
    return static_cast<SOCKET>(s);
}

}  // namespace

TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, kNoSocket)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, kNoSocket);
    }
    return *this;
}

void TcpSocket::close() {
    if (fd_ != kNoSocket) ::closesocket(as_socket(std::exchange(fd_, kNoSocket)));
}

std::variant<TcpSocket, TcpSocket::ConnectError> TcpSocket::connect(const TcpEndpoint& to,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::chrono::milliseconds slice,
                                                                    const std::function<bool()>& stopped) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    if (stopped()) return ConnectError{ConnectFailure::Stopped, ""};
    if (!winsock_ready()) return refused(WSANOTINITIALISED);
    TcpSocket s(
        static_cast<NativeSocket>(::WSASocketW(to.protocol().family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
    if (!s.is_open()) return refused(::WSAGetLastError());
    const SOCKET sock = as_socket(s.fd_);
    if (!set_nonblocking(sock, true)) return refused(::WSAGetLastError());
    if (::connect(sock, to.data(), static_cast<int>(to.size())) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)
        return refused(::WSAGetLastError());
    // One handshake for the whole deadline; the slices only let a stop be seen.
    for (;;) {
        if (stopped()) return ConnectError{ConnectFailure::Stopped, ""};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ConnectError{ConnectFailure::TimedOut, ""};
        const auto wait = std::min(left, slice);
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock, &writable);
        FD_SET(sock, &failed);
        timeval tv{static_cast<long>(wait.count() / 1000), static_cast<long>((wait.count() % 1000) * 1000)};
        const int ready = ::select(0, nullptr, &writable, &failed, &tv);
        if (ready == SOCKET_ERROR) return refused(::WSAGetLastError());
        if (ready == 0) continue;
        if (FD_ISSET(sock, &writable)) break;
        int err = 0;
        int len = sizeof err;
        ::getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err == WSAETIMEDOUT) return ConnectError{ConnectFailure::TimedOut, ""};
        return refused(err ? err : WSAECONNREFUSED);
    }
    if (!set_nonblocking(sock, false)) return refused(::WSAGetLastError());
    const BOOL one = TRUE;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

Status TcpSocket::set_timeouts(std::chrono::milliseconds limit) {
    const DWORD ms = static_cast<DWORD>(limit.count());
    const SOCKET sock = as_socket(fd_);
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0 ||
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
        return fail(wsa_text(::WSAGetLastError()));
    return {};
}

Status TcpSocket::send_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    // No signals interrupt a call here: WSAEINTR means it was cancelled (a stop).
    while (size > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
        const int n = ::send(as_socket(fd_), p, chunk, 0);
        if (n == SOCKET_ERROR) {
            const int err = ::WSAGetLastError();
            if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK)
                return fail(std::make_error_code(std::errc::timed_out), "write timed out");
            return fail(wsa_text(err));
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> TcpSocket::receive(void* data, std::size_t size) {
    const int chunk = static_cast<int>(std::min<std::size_t>(size, 1 << 30));
    // No signals interrupt a call here: WSAEINTR means it was cancelled (a stop).
    const int n = ::recv(as_socket(fd_), static_cast<char*>(data), chunk, 0);
    if (n != SOCKET_ERROR) return static_cast<std::size_t>(n);
    const int err = ::WSAGetLastError();
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK)
        return fail(std::make_error_code(std::errc::timed_out), "read timed out");
    return fail(wsa_text(err));
}

Status TcpSocket::shutdown_send() {
    if (::shutdown(as_socket(fd_), SD_SEND) != 0) return fail(wsa_text(::WSAGetLastError()));
    return {};
}

Result<TcpEndpoint> TcpSocket::peer() const {
    TcpEndpoint ep;
    int len = static_cast<int>(ep.capacity());
    if (::getpeername(as_socket(fd_), ep.data(), &len) != 0) return fail(wsa_text(::WSAGetLastError()));
    ep.resize(static_cast<std::size_t>(len));
    return ep;
}

Result<NativeSocket> duplicate_socket(NativeSocket socket) {
    WSAPROTOCOL_INFOW info;
    if (::WSADuplicateSocketW(as_socket(socket), ::GetCurrentProcessId(), &info) != 0)
        return fail(wsa_text(::WSAGetLastError()));
    const SOCKET dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (dup == INVALID_SOCKET) return fail(wsa_text(::WSAGetLastError()));
    return static_cast<NativeSocket>(dup);
}

// A shutdown alone does not end a call that is already blocked (Windows
// completes it only when data or the peer's end arrives), so the calls pending
// on the connection are cancelled too; the duplicate shares the original's
// file object, whose I/O that cancels in every thread. The shutdown comes first:
// a call that starts after it fails at once, one that started before is pending
// and is cancelled.
void shutdown_socket(NativeSocket socket) {
    ::shutdown(as_socket(socket), SD_BOTH);
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket), nullptr);
}

void close_socket(NativeSocket socket) {
    ::closesocket(as_socket(socket));
}

boost::system::error_code claim_listen_address(boost::asio::ip::tcp::acceptor& acceptor) {
    using ExclusiveAddressUse = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    boost::system::error_code ec;
    acceptor.set_option(ExclusiveAddressUse(true), ec);
    return ec;
}

boost::system::error_code keep_urgent_data_inline(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::out_of_band_inline(true), ec);
    return ec;
}

// Windows has no such signal.
void ignore_broken_pipe() {}

}  // namespace norvelle::platform
