// libFuzzer target for the commands around TLS: a client sends the input's
// lines to an engine in this process, some before and some after AUTH TLS,
// and checks what comes back. The first byte picks the engine (FTPS allowed
// or required); a line "AUTH!" makes the client upgrade (AUTH TLS and the
// handshake) and send the rest through TLS, and "DATA!" lists the folder over
// a passive data connection, through TLS when the engine said PROT P took
// effect. Any other line goes out as it is, PBSZ, PROT, CCC, a second AUTH
// and garbage included.
//
// Checked: every reply is a well-formed FTP reply; no login succeeds in clear
// where FTPS is required; every command is answered (or the connection
// closed) within the time limits; and, with the sanitizers, no fault at all.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ftpd/fs_storage.hpp"
#include "ftpd/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_flag.hpp"
#include "tls/tls.hpp"

namespace {

using namespace norvelle;
using namespace std::chrono_literals;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// Everyone is let in: refused logins would slow the address down (the
// engine spaces its answers to one address's failures), and where FTPS is
// required a login in clear must be refused before any password check.
class OpenLogin final : public ftpd::Authenticator {
  public:
    rt::Task<Result<ftpd::User>> authenticate(std::string user, std::optional<std::string>) override {
        co_return ftpd::User{user};
    }
};

struct Engines {
    rt::Runtime runtime{1, 2};
    rt::StopFlag stop;
    std::shared_ptr<const tls::Config> client;
    std::unique_ptr<ftpd::Server> allowed, required;
};
Engines* g = nullptr;

std::unique_ptr<ftpd::Server> start_engine(ftpd::TlsMode mode, std::shared_ptr<const tls::Config> config,
                                           const std::filesystem::path& root) {
    ftpd::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.tls_mode = mode;
    o.tls = std::move(config);
    o.idle_timeout = 2s;
    o.data_connection_wait = 300ms;
    o.failed_login_delay = 0ms;
    o.address_login_failures = 1u << 30;
    o.max_connections_per_address = o.max_unauthenticated_per_address = 64;
    auto storage = ftpd::FilesystemStorage::open(root, g->runtime.blocking_pool());
    check(storage.has_value());
    auto server = std::make_unique<ftpd::Server>(
        g->runtime.executor(), o, std::make_shared<OpenLogin>(), storage->factory(), nullptr,
        []() -> rt::Task<void> { co_await g->stop.async_wait(rt::use_task); });
    check(server->bind().has_value());
    boost::asio::co_spawn(boost::asio::make_strand(g->runtime.executor()), server->run(),
                          boost::asio::detached);
    return server;
}

int connect_to(std::uint16_t port, long seconds = 5) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // 5 s on the control connection, far beyond every limit of the engines:
    // no answer in it is a hang.
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    return fd;
}

// One control connection, plain or through TLS.
class Client {
  public:
    explicit Client(std::uint16_t port) : fd_(connect_to(port)) {}
    ~Client() {
        tls_.reset();
        ::close(fd_);
    }

    // The next reply: its code, 0 when the connection ended; its first line in text.
    int reply(std::string* text = nullptr) {
        std::string first;
        if (!line(first)) return 0;
        if (text) *text = first;
        check(first.size() >= 4 && std::isdigit(static_cast<unsigned char>(first[0])) &&
              std::isdigit(static_cast<unsigned char>(first[1])) &&
              std::isdigit(static_cast<unsigned char>(first[2])) && (first[3] == ' ' || first[3] == '-'));
        if (first[3] == '-') {
            std::string next;
            do {
                if (!line(next)) return 0;
            } while (!(next.size() >= 4 && next.compare(0, 3, first, 0, 3) == 0 && next[3] == ' '));
        }
        return std::stoi(first.substr(0, 3));
    }

    bool send(std::string_view text) {
        if (tls_) return tls_->write(text).want == tls::Want::Done;
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    bool upgrade() {
        if (!send("AUTH TLS\r\n") || reply() != 234) return false;
        auto channel = tls::Channel::connect(*g->client, fd_);
        if (!channel || channel->handshake().want != tls::Want::Done) return false;
        tls_.emplace(std::move(*channel));
        protect_ = false;  // a new security state
        return true;
    }
    bool secure() const { return tls_.has_value(); }
    // What a PROT the engine accepted set.
    void heard(const std::string& reply) {
        if (reply.starts_with("200 Protection level set to ")) protect_ = reply.ends_with("Private");
    }

    // EPSV, NLST, the data through TLS when protected, the final reply.
    // False when the control connection ended.
    bool list() {
        std::string text;
        if (!send("EPSV\r\n")) return false;
        const int code = reply(&text);
        if (code == 0) return false;
        const auto bar = text.find("|||");
        if (code != 229 || bar == std::string::npos) return true;
        const int port = std::atoi(text.c_str() + bar + 3);
        check(port > 0 && port <= 65535);
        const int data = connect_to(static_cast<std::uint16_t>(port), 1);
        if (!send("NLST\r\n")) return false;
        const int started = reply();
        if (started == 150) {
            char sink[4096];
            if (protect_ && tls_) {
                if (auto channel = tls::Channel::connect(*g->client, data, &*tls_);
                    channel && channel->handshake().want == tls::Want::Done)
                    while (channel->read(sink).want == tls::Want::Done) {
                    }
            } else {
                while (::recv(data, sink, sizeof sink, 0) > 0) {
                }
            }
        }
        ::close(data);
        return started == 0 ? false : started != 150 || reply() != 0;
    }

  private:
    bool line(std::string& out) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                out = buffer_.substr(0, nl);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                buffer_.erase(0, nl + 1);
                return true;
            }
            check(buffer_.size() < 1 << 20);
            char chunk[4096];
            std::size_t got = 0;
            if (tls_) {
                const tls::Step step = tls_->read(chunk);
                // A wait past the socket's limit is a hang of the engine.
                check(step.want != tls::Want::Read && step.want != tls::Want::Write);
                if (step.want != tls::Want::Done) return false;
                got = step.bytes;
            } else {
                const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
                check(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)));
                if (n <= 0) return false;
                got = static_cast<std::size_t>(n);
            }
            buffer_.append(chunk, got);
        }
    }

    int fd_;
    bool protect_ = false;
    std::optional<tls::Channel> tls_;
    std::string buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/ftpd-tls-fuzz-XXXXXX";
    const fs::path root = fs::path(::mkdtemp(tmpl)) / "root";
    fs::create_directories(root / "DCIM");
    g = new Engines;
    auto identity = tls::make_self_signed("localhost", {}, {"127.0.0.1"}, 30);
    check(identity.has_value());
    auto server = tls::Config::server(*identity);
    auto client = tls::Config::client();
    check(server.has_value() && client.has_value());
    g->client = *client;
    g->allowed = start_engine(ftpd::TlsMode::Allowed, *server, root);
    g->required = start_engine(ftpd::TlsMode::Required, *server, root);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 4096) return 0;
    const bool required = data[0] & 1;
    Client client((required ? g->required : g->allowed)->local_port());
    if (client.reply() != 220) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    int lines = 0;
    while (!rest.empty() && lines++ < 32) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line == "AUTH!") {
            if (!client.upgrade()) return 0;
            continue;
        }
        if (line == "DATA!") {
            if (!client.list()) return 0;
            continue;
        }
        if (!client.send(std::string(line) + "\r\n")) return 0;
        std::string text;
        const int code = client.reply(&text);
        if (code == 0) return 0;
        client.heard(text);
        // Where FTPS is required, nobody logs in before TLS.
        if (required && !client.secure()) check(code != 230);
    }
    return 0;
}
