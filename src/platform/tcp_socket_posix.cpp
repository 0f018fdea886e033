/*
 * Implements the forward client's socket and the free socket helpers on POSIX calls. A descriptor
 * is owned by one TcpSocket at a time, with -1 meaning none, so early returns from connect() close
 * it through the destructor. connect() runs the handshake in non-blocking mode and then returns
 * the socket to blocking mode, which set_timeouts(), send_all() and receive() rely on. Failures
 * become a ConnectError or a failed Status or Result carrying the text for errno.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <variant>

#include "platform/tcp_socket.hpp"

namespace norvelle::platform {
namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

TcpSocket::ConnectError refused(int err) {
    return {ConnectFailure::Refused, errno_text(err), std::error_code(err, std::system_category())};
}

bool set_nonblocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) == 0;
}

}  // namespace

// The source is left at -1, so its destructor does not close the descriptor that has moved here.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void TcpSocket::close() {
    // The field is cleared as its value is handed to the system, so a second close() does nothing.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::variant<TcpSocket, TcpSocket::ConnectError> TcpSocket::connect(const TcpEndpoint& to,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::chrono::milliseconds slice,
                                                                    const std::function<bool()>& stopped) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    if (stopped()) return ConnectError{ConnectFailure::Stopped, ""};
    TcpSocket s(::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.is_open()) return refused(errno);
    if (!set_nonblocking(s.fd_, true)) return refused(errno);
    // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success takes the
    // loop too: poll reports the socket writable and SO_ERROR is 0.
    if (::connect(s.fd_, to.data(), static_cast<socklen_t>(to.size())) != 0 && errno != EINPROGRESS)
        return refused(errno);
    // One handshake for the whole deadline; the slices only let a stop be seen.
    for (;;) {
        if (stopped()) return ConnectError{ConnectFailure::Stopped, ""};
        // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out. With a
        // timeout of 1000 ms and a slice of 300 ms, the waits are about 300, 300, 300 and 100 ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return ConnectError{ConnectFailure::TimedOut, ""};
        pollfd p{s.fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, slice).count()));
        if (ready < 0 && errno != EINTR) return refused(errno);
        // The slice ran out or a signal interrupted the wait; both go back to the stop and
        // deadline checks.
        if (ready <= 0) continue;
        // A failed handshake also wakes poll, so only SO_ERROR tells success from failure.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) break;
        if (err == ETIMEDOUT) return ConnectError{ConnectFailure::TimedOut, ""};
        return refused(err);
    }
    // Left non-blocking, reads and writes that have to wait would give EAGAIN at once, which
    // send_all() and receive() report as a timeout.
    if (!set_nonblocking(s.fd_, false)) return refused(errno);
    const int one = 1;
    ::setsockopt(s.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

Status TcpSocket::set_timeouts(std::chrono::milliseconds limit) {
    timeval tv{};
    // Splits the limit into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A limit
    // of zero means waiting without end.
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return fail(errno_text(errno));
    return {};
}

Status TcpSocket::send_all(const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error. The time limit
        // applies to each call, not to the whole buffer.
        const ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return fail(std::make_error_code(std::errc::timed_out), "write timed out");
            return fail(errno_text(errno));
        }
        // The system may take only part of the data; the loop goes on with the rest.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

Result<std::size_t> TcpSocket::receive(void* data, std::size_t size) {
    for (;;) {
        const ssize_t n = ::recv(fd_, data, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return fail(std::make_error_code(std::errc::timed_out), "read timed out");
        return fail(errno_text(errno));
    }
}

Status TcpSocket::shutdown_send() {
    if (::shutdown(fd_, SHUT_WR) != 0) return fail(errno_text(errno));
    return {};
}

Result<TcpEndpoint> TcpSocket::peer() const {
    TcpEndpoint ep;
    // Goes in as the room available and comes back as the address's real length, which differs
    // between IPv4 and IPv6.
    socklen_t len = static_cast<socklen_t>(ep.capacity());
    if (::getpeername(fd_, ep.data(), &len) != 0) return fail(errno_text(errno));
    ep.resize(len);
    return ep;
}

Result<NativeSocket> duplicate_socket(NativeSocket socket) {
    // The new descriptor refers to the same open socket, so its shutdown acts on the original too,
    // while each must be closed separately.
    const int dup = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(errno_text(errno));
    return dup;
}

void shutdown_socket(NativeSocket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

void close_socket(NativeSocket socket) {
    ::close(socket);
}

boost::system::error_code claim_listen_address(boost::asio::ip::tcp::acceptor& acceptor) {
    boost::system::error_code ec;
    acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
    return ec;
}

boost::system::error_code keep_urgent_data_inline(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    socket.set_option(boost::asio::socket_base::out_of_band_inline(true), ec);
    return ec;
}

// Applies to the whole process, covering writes made without MSG_NOSIGNAL.
void ignore_broken_pipe() {
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace norvelle::platform
