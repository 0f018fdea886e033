#pragma once
// A blocking TCP socket for the forward client, with a deadline on connecting
// and time limits on every read and write. Only this unit knows the OS calls.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/result.hpp"
#include "platform/native_handle.hpp"

namespace norvelle::platform {

using TcpEndpoint = boost::asio::ip::tcp::endpoint;

// What a connect attempt ended in, besides success.
enum class ConnectFailure { TimedOut, Stopped, Refused };

class TcpSocket {
  public:
    TcpSocket() = default;
    ~TcpSocket() { close(); }
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    // Opens one socket and waits for the connection in slices of at most `slice`,
    // asking `stopped` between slices. Fails with kind and the system's text,
    // and for Refused the system's error.
    struct ConnectError {
        ConnectFailure kind;
        std::string message;
        std::error_code code;
    };
    static std::variant<TcpSocket, ConnectError> connect(const TcpEndpoint& to,
                                                         std::chrono::milliseconds timeout,
                                                         std::chrono::milliseconds slice,
                                                         const std::function<bool()>& stopped);

    bool is_open() const { return fd_ != kNoSocket; }
    NativeSocket native_handle() const { return fd_; }
    Status set_timeouts(std::chrono::milliseconds limit);
    // Sends everything or fails.
    Status send_all(const void* data, std::size_t size);
    // Up to size bytes; 0 at the end of the stream.
    Result<std::size_t> receive(void* data, std::size_t size);
    Status shutdown_send();
    Result<TcpEndpoint> peer() const;
    void close();

  private:
    explicit TcpSocket(NativeSocket fd) : fd_(fd) {}
    NativeSocket fd_ = kNoSocket;
};

// Readies an opened, not yet bound, listening socket so that binding it fails
// while another program listens on the port. Linux: the address may be reused
// while old connections linger in TIME_WAIT, so a restart can listen at once.
// Windows: the address is taken for this socket alone, since there a reusable
// address would let a second listener share a port that is in use.
boost::system::error_code claim_listen_address(boost::asio::ip::tcp::acceptor& acceptor);

// Keeps the urgent (out-of-band) byte a peer sends in the connection's
// ordinary stream, where a reader finds it in order. Otherwise the system
// takes it out of the stream: an FTP client that sends the Telnet Synch, or
// ABOR's end of line, as urgent data would leave a line with a byte missing.
boost::system::error_code keep_urgent_data_inline(boost::asio::ip::tcp::socket& socket);

// A second handle on a connected socket, for whoever must be able to cut the
// connection off from another thread (the stop signal's registry): shutting the
// duplicate down ends blocked reads and writes on the original, and closing it
// never touches a handle number the original's owner may already have reused.
Result<NativeSocket> duplicate_socket(NativeSocket socket);
// Shuts both directions down; errors are ignored.
void shutdown_socket(NativeSocket socket);
void close_socket(NativeSocket socket);

// Writes to a connection the peer has closed fail with an error rather than
// end the process (POSIX sends SIGPIPE to a writer that did not ask for
// otherwise; libraries that write to sockets themselves do not ask).
void ignore_broken_pipe();

}  // namespace norvelle::platform
