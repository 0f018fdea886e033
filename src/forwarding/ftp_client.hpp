#pragma once
// The FTP client towards the viewer station. It speaks FTP and nothing else:
// resolving the station's address, opening and logging in a control connection
// under time limits, a free name, storing, sizes and retrieving. What to send
// and what the history says of it is the forward worker's business. Everything
// here but the resolution blocks: it runs on the blocking pool. Every socket it
// opens is entered in the run's ServiceControl, so a stop breaks off a blocked read.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/service_control.hpp"
#include "platform/tcp_socket.hpp"
#include "runtime/asio.hpp"
#include "runtime/runtime.hpp"
#include "tls/tls.hpp"

namespace norvelle {

// FTPS towards the station: never, when the station takes AUTH TLS, or always.
enum class ForwardTls { Off, WhenOffered, Required };
std::string_view to_text(ForwardTls tls);  // "off", "when_offered", "required"
std::optional<ForwardTls> forward_tls_from_text(std::string_view text);

struct ForwardEndpoint {
    std::string address;  // as typed: may hold blanks, a host name or an IP address
    std::uint16_t port = 0;
    std::string username;
    std::string password;
    ForwardTls tls = ForwardTls::Off;
    // The station certificate's SHA-256 fingerprint the user confirmed for
    // this station; empty: none yet, and no login goes over TLS until the user
    // has confirmed the certificate the station shows. Once there is one, the
    // station must speak TLS whatever `tls` says: a station that no longer
    // offers it is not the one that was confirmed.
    std::string pinned_fingerprint;
};

// The station's identity for its pinned certificate: the address as typed
// (trimmed, lower case) and the port.
std::string station_key(const ForwardEndpoint& endpoint);

// A whole reply, however many reads it takes. The read limit alone lets a
// station that sends a byte now and then hold an attempt for as long as it
// likes; no station needs a minute for one reply, even a long listing of
// features over a slow network.
inline constexpr std::chrono::milliseconds kReplyLimit{60'000};

struct ForwardTimeouts {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds control;              // read and write limit of every socket
    std::chrono::milliseconds reply = kReplyLimit;  // every reply from its first read to its last line
};
inline constexpr ForwardTimeouts kForwardingTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};
inline constexpr ForwardTimeouts kConnectionTestTimeouts{std::chrono::seconds(5), std::chrono::seconds(5)};
inline constexpr std::chrono::milliseconds kResolveTimeout{10'000};
inline constexpr std::chrono::milliseconds kConnectSlice{250};
inline constexpr std::chrono::milliseconds kConnectionTestLimit{15'000};
// Names tried for one picture (the wanted one, then _1, _2...). Every taken
// name costs a command: a station that says every name is taken must not get
// thousands of them on every attempt, nor a copy under a name of our own.
inline constexpr int kMaxNamesTried = 100;

using platform::TcpEndpoint;

// An FTP reply: its code and its text (all lines of a multi-line reply).
struct FtpReply {
    int code = 0;
    std::string text;
    bool positive() const { return code >= 100 && code < 400; }
    std::string describe() const;
};

// A data connection, through TLS when the control connection has it.
struct DataLink {
    platform::TcpSocket socket;
    std::optional<tls::Channel> tls;

    Status send_all(std::span<const std::uint8_t> bytes);
    // Up to size bytes; 0 at the end of the data.
    Result<std::size_t> receive(void* data, std::size_t size);
    // Ends the sending side: close_notify, then the socket's end of stream.
    Status finish_sending();
};

// A logged-in control connection in binary mode, protected by TLS when the
// station and the endpoint's setting agree on it.
class FtpConnection {
  public:
    FtpConnection(platform::TcpSocket control, ServiceControl& registry, ForwardTimeouts timeouts);

    Result<FtpReply> read_reply();
    Result<FtpReply> command(const std::string& line);
    // SIZE name: the size, or the negative reply, or an error.
    struct SizeAnswer {
        std::optional<std::uint64_t> size;
        FtpReply reply;
    };
    Result<SizeAnswer> size(const std::string& name);
    // PASV and a data connection to the control connection's peer at the
    // announced port, registered and with the control time limits.
    Result<DataLink> open_passive();
    // After the transfer command's 150: TLS on the data connection when the
    // control connection has it, resuming its session, with the same
    // certificate as the control connection.
    Status protect(DataLink& link);
    // AUTH TLS and the handshake; the certificate must be `pinned` (when
    // given). False when the station refuses AUTH TLS; nothing is sent in
    // clear after a true. Without a pin the certificate met is kept in
    // station_fingerprint() and TLS is on, but nothing may be sent before the
    // user has confirmed it.
    Result<bool> start_tls(const std::string& pinned);
    bool protected_by_tls() const { return control_tls_.has_value(); }
    // The station's answer to AUTH TLS after a false.
    const std::string& tls_refusal() const { return tls_refusal_; }
    // The station certificate's fingerprint once TLS is on.
    const std::string& station_fingerprint() const { return station_fingerprint_; }
    platform::TcpSocket& control() { return control_; }
    ServiceControl& registry() { return registry_; }
    const ForwardTimeouts& timeouts() const { return timeouts_; }

  private:
    Status send_control(const std::string& wire);
    // One read of at most `limit`.
    Result<std::size_t> receive_control(char* data, std::size_t size, std::chrono::milliseconds limit);
    Status limit_socket(std::chrono::milliseconds limit);

    platform::TcpSocket control_;
    ServiceControl& registry_;
    ForwardTimeouts timeouts_;
    std::string buffer_;
    std::optional<tls::Channel> control_tls_;
    std::string station_fingerprint_;
    std::string tls_refusal_;
    std::chrono::milliseconds socket_limit_;  // the control socket's read and write limit now
};

// Parses the address and port of a 227 reply; nothing for a malformed reply.
std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>> parse_pasv_reply(std::string_view text);
// Parses the decimal size of a 213 reply; nothing for a malformed reply.
std::optional<std::uint64_t> parse_size_reply(std::string_view text);

rt::Task<Result<std::vector<TcpEndpoint>>> resolve_endpoint(std::string address, std::uint16_t port,
                                                            std::shared_ptr<ServiceControl> control);
Result<platform::TcpSocket> connect_with_deadline(const TcpEndpoint& to, ServiceControl& control,
                                                  std::chrono::milliseconds timeout);
// Connects, greets, secures the connection as the endpoint asks and logs in.
// A station whose certificate the user has not confirmed yet gets no login:
// the attempt fails, and `unconfirmed` (when given) receives the certificate's
// fingerprint for the user to compare.
Result<FtpConnection> connect_and_login(const std::vector<TcpEndpoint>& addresses,
                                        const ForwardEndpoint& endpoint, ServiceControl& control,
                                        ForwardTimeouts timeouts, std::string* unconfirmed = nullptr);
Result<std::string> choose_destination_name(FtpConnection& connection, const std::string& wanted);
// The first max_bytes of the station's file name (PASV and RETR).
Result<std::vector<std::uint8_t>> retrieve_file(FtpConnection& connection, const std::string& name,
                                                std::size_t max_bytes);
// The same, handing the bytes to `take` a chunk at a time as they arrive.
using ChunkSink = std::function<void(std::span<const std::uint8_t>)>;
Status retrieve_file(FtpConnection& connection, const std::string& name, std::uint64_t max_bytes,
                     const ChunkSink& take);
// Stores bytes under name (PASV and STOR), then checks the size the station reports.
Status store_file(FtpConnection& connection, const std::string& name, std::span<const std::uint8_t> bytes);
// The same of `size` bytes that `next` gives a chunk at a time, an empty chunk
// after the last. When next fails, the data connection is closed before its
// end, the station's file of that name is deleted again (it is not the whole
// of what was to be sent) and next's error is the outcome.
using ChunkSource = std::function<Result<std::span<const std::uint8_t>>()>;
Status store_file(FtpConnection& connection, const std::string& name, std::uint64_t size,
                  const ChunkSource& next);

// What a connection test found out besides success.
struct ConnectionTestResult {
    bool tls = false;
    std::string fingerprint;  // the station certificate's, with TLS
    // The station's certificate is not confirmed yet: the test stopped
    // before the login, and fingerprint is the one the user is to compare.
    bool unconfirmed = false;
};

// The page's connection test with the given values; changes nothing (it
// confirms no certificate: the user does, having compared it).
rt::Task<Result<ConnectionTestResult>> test_forward_connection(rt::Executor executor,
                                                               rt::asio::thread_pool& pool,
                                                               ForwardEndpoint endpoint);

}  // namespace norvelle
