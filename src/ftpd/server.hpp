#pragma once
// An FTP server engine (RFC 959, with RFC 3659 and RFC 2428 extensions) on
// Boost.Asio coroutines. It knows nothing of what is stored: logins go to an
// Authenticator, every file operation to a Storage that a factory hands out
// per connection, and completed transfers are reported to a DataEventListener.
//
// Usage:
//
//     ftpd::ServerOptions options;
//     options.port = 2121;
//     options.greeting = "Ready";
//     auto storage = ftpd::FilesystemStorage::open("/srv/ftp", runtime.blocking_pool());
//     ftpd::Server server(runtime.executor(), options, my_authenticator, storage->factory(),
//                         my_listener,                      // may be null
//                         [&stop]() -> rt::Task<void> {    // completes when the server should stop
//                             co_await stop.async_wait(rt::use_task);
//                         });
//     // On a strand (TaskHandle::spawn gives one):
//     Status ended = co_await server.run();   // returns after the graceful shutdown
//
// run() binds (unless bind() was called first), accepts until the shutdown
// indicator completes, then stops accepting, closes idle connections, lets busy
// ones finish for at most grace_period, cuts what is left (an upload in
// progress gets 426 "Connection closed") and returns once every connection has
// ended, including any listener call under way. Failures (bind) are returned.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "ftpd/events.hpp"
#include "ftpd/limits.hpp"
#include "ftpd/storage.hpp"
#include "ftpd/user.hpp"
#include "runtime/asio.hpp"
#include "tls/tls.hpp"

namespace norvelle::ftpd {

// FTPS (explicit TLS, RFC 4217): whether clients may, or must, protect their
// connections with AUTH TLS, PBSZ and PROT.
enum class TlsMode {
    Off,       // plain FTP only; AUTH is an unknown command
    Allowed,   // plain and protected sessions
    Required,  // USER before AUTH TLS is refused, and so is an unprotected data connection
};

struct ServerOptions {
    std::string address{limits::kDefaultAddress};
    std::uint16_t port = limits::kDefaultPort;  // 0: any free port, see Server::local_port()
    std::string greeting{limits::kDefaultGreeting};
    // A control connection without a command for this long is closed (421).
    std::chrono::milliseconds idle_timeout = limits::kDefaultIdleTimeout;
    // A connection not logged in this long after it arrived is closed (421),
    // whatever it sends meanwhile.
    std::chrono::milliseconds login_timeout = limits::kDefaultLoginTimeout;
    // How long a data connection may take to arrive (passive) or connect (active),
    // and how long a transfer may stall.
    std::chrono::milliseconds data_connection_wait = limits::kDefaultDataConnectionWait;
    // After the shutdown indicator: time busy connections get before they are cut.
    std::chrono::milliseconds grace_period = limits::kDefaultGracePeriod;
    std::uint16_t passive_port_min = limits::kDefaultPassivePortMin;
    std::uint16_t passive_port_max = limits::kDefaultPassivePortMax;
    // Connections beyond this get 421 and are closed.
    std::size_t max_connections = limits::kDefaultMaxConnections;
    // The same for one peer address, and for its connections not logged in yet.
    std::size_t max_connections_per_address = limits::kDefaultMaxConnectionsPerAddress;
    std::size_t max_unauthenticated_per_address = limits::kDefaultMaxUnauthenticatedPerAddress;
    // Connections kept for addresses that completed an upload in this run:
    // those from any other address take at most max_connections less these
    // (see connections_for_newcomers).
    std::size_t connections_kept_for_uploaders = limits::kDefaultConnectionsKeptForUploaders;
    // Password guessing: a failed login is answered after the delay, a session
    // closed after so many failures, and an address with too many different
    // wrong logins within the window refused for the lockout.
    std::chrono::milliseconds failed_login_delay = limits::kDefaultFailedLoginDelay;
    std::size_t login_failures_per_session = limits::kDefaultLoginFailuresPerSession;
    std::size_t address_login_failures = limits::kDefaultAddressLoginFailures;
    std::chrono::milliseconds address_failure_window = limits::kDefaultAddressFailureWindow;
    std::chrono::milliseconds address_lockout = limits::kDefaultAddressLockout;
    // FTPS: the server's TLS settings (its key and certificate) when tls_mode is not Off.
    TlsMode tls_mode = TlsMode::Off;
    std::shared_ptr<const tls::Config> tls;
    // Whether a protected data connection must resume its control
    // connection's TLS session. Off: a data connection that resumes a session
    // must resume that one, but one that starts a new session is taken (some
    // clients never resume).
    bool require_tls_session_reuse = false;
};

// The connection limit that fits a process allowed `descriptors` open
// descriptors (0: no limit), `wanted` at most.
std::size_t connections_that_fit(std::uint64_t descriptors, std::size_t wanted);

// How many of max_connections addresses that completed no upload may hold:
// all but the kept ones, of which there are at most half.
std::size_t connections_for_newcomers(std::size_t max_connections, std::size_t kept);

// Completes when the server should shut down.
using ShutdownIndicator = std::function<rt::Task<void>()>;

class Server {
  public:
    Server(rt::Executor executor, ServerOptions options, std::shared_ptr<Authenticator> authenticator,
           StorageFactory storage, std::shared_ptr<DataEventListener> listener, ShutdownIndicator shutdown);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the listening socket now. Optional: run() binds when this was not called.
    Status bind();
    // The bound port (after bind()), 0 before.
    std::uint16_t local_port() const;
    // Accepts and serves until the shutdown indicator completes; see above.
    rt::Task<Status> run();
    std::size_t connection_count() const;

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace norvelle::ftpd
