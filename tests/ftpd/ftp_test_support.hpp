#pragma once
// Shared pieces of the engine's tests: a temporary folder, an engine running
// in-process on 127.0.0.1 with a free port (over its own FilesystemStorage
// unless a test brings another backend), a listener that records its events,
// a raw control-connection client (plain or through TLS) with its data
// connections, and running the real client programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ftpd/fs_storage.hpp"
#include "ftpd/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_flag.hpp"
#include "support/eventually.hpp"
#include "tls/tls.hpp"

namespace ftptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvelle::Result;
using norvelle::Status;
namespace ftpd = norvelle::ftpd;
namespace rt = norvelle::rt;
using norvelle::test::eventually;
namespace tls = norvelle::tls;

class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string and
        // not a literal.
        std::string tmpl = (fs::temp_directory_path() / "ftpd-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports failure without throwing, which matters because an
        // exception leaving a destructor ends the process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and closed before a caller looks at the file.
    std::ofstream(p, std::ios::binary) << content;
}

// A file that can't be opened reads as an empty string, the same as an empty file.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The same seed and length give the same bytes on every run, so a failure can be repeated; pass
// another seed for different content.
inline std::string random_bytes(std::size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Runs a shell command; returns its exit status and standard output.
struct ProcessResult {
    int status = -1;
    std::string out;
};
inline ProcessResult run_command(const std::string& command) {
    ProcessResult r;
    // For a simple command, stderr lands in out together with stdout, and timeout ends it after
    // 120 seconds with status 124.
    FILE* p = ::popen(("timeout 120 " + command + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int st = ::pclose(p);
    // A shell killed by a signal has no exit code and reports -1, as does a popen that failed.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

class RecordingListener final : public ftpd::DataEventListener {
  public:
    rt::Task<bool> on_event(const ftpd::User&, ftpd::DataEvent event) override {
        if (delay.count() > 0) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, delay);
            co_await t.async_wait(rt::use_task);
        }
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        co_return !refuse;
    }
    std::vector<ftpd::DataEvent> snapshot() {
        std::lock_guard lock(mutex);
        return events;
    }
    void on_problem(const ftpd::PeerProblem& problem) override {
        std::lock_guard lock(mutex);
        problems.push_back(problem.kind);
    }
    std::vector<ftpd::PeerProblemKind> problems_seen() {
        std::lock_guard lock(mutex);
        return problems;
    }
    std::vector<std::string> paths(ftpd::EventKind kind) {
        std::vector<std::string> out;
        for (auto& e : snapshot())
            if (e.kind == kind) out.push_back(e.path);
        return out;
    }
    void on_session(const ftpd::SessionEvent& event) override {
        std::lock_guard lock(mutex);
        sessions.push_back(event);
    }
    std::vector<ftpd::SessionEvent> sessions_seen() {
        std::lock_guard lock(mutex);
        return sessions;
    }
    std::chrono::milliseconds delay{0};
    bool refuse = false;  // every event is refused, as a listener that cannot take it
    std::mutex mutex;
    std::vector<ftpd::DataEvent> events;
    std::vector<ftpd::SessionEvent> sessions;
    std::vector<ftpd::PeerProblemKind> problems;
};

class Credentials final : public ftpd::Authenticator {
  public:
    Credentials(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
    rt::Task<Result<ftpd::User>> authenticate(std::string user,
                                              std::optional<std::string> password) override {
        // An empty configured user admits any name with any password or none. Otherwise both must
        // match, and the password's presence is tested before it is dereferenced, so a login
        // attempt without one is refused.
        if (user_.empty() || (user == user_ && password && *password == pass_)) co_return ftpd::User{user};
        co_return norvelle::fail("refused");
    }

  private:
    std::string user_, pass_;
};

// What an engine serves from, and how it is told to stop.
struct Backend {
    // shutdown and stop must refer to the same signal: the server awaits the first, and
    // Engine::stop() calls the second.
    ftpd::StorageFactory storage;
    ftpd::ShutdownIndicator shutdown;
    std::function<void()> stop;
};
using BackendMaker = std::function<Backend(const fs::path& root, rt::Runtime& runtime)>;

// The engine's own FilesystemStorage on root, stopped through a StopFlag.
inline Backend filesystem_backend(const fs::path& root, rt::Runtime& runtime) {
    auto storage = ftpd::FilesystemStorage::open(root, runtime.blocking_pool());
    EXPECT_TRUE(storage.has_value());
    // Both lambdas share ownership of the flag, so it lives as long as either of them does.
    auto flag = std::make_shared<rt::StopFlag>();
    // EXPECT_TRUE doesn't leave the function, so a failed open still gets here and must not be
    // dereferenced.
    return Backend{storage ? storage->factory() : ftpd::StorageFactory{},
                   [flag]() -> rt::Task<void> { co_await flag->async_wait(rt::use_task); },
                   [flag] { flag->stop(); }};
}

// The engine over a backend on <tmp>/root.
class Engine {
  public:
    explicit Engine(ftpd::ServerOptions options = defaults(), std::string user = "", std::string pass = "",
                    const BackendMaker& make_backend = filesystem_backend)
        : runtime_(2, 4) {
        fs::create_directories(root());
        fs::create_directories(outside());
        // The folders exist before this call because the backend opens root. The outside folder is
        // its sibling and is not passed to the backend, so tests can place files there that lie
        // beyond the served tree.
        backend_ = make_backend(root(), runtime_);
        listener_ = std::make_shared<RecordingListener>();
        server_ = std::make_unique<ftpd::Server>(runtime_.executor(), options,
                                                 std::make_shared<Credentials>(user, pass), backend_.storage,
                                                 listener_, backend_.shutdown);
        EXPECT_TRUE(server_->bind().has_value());
        // The strand keeps the run loop's steps from overlapping. The completion handler uses
        // this, so the Engine must stay in place until it has run.
        boost::asio::co_spawn(boost::asio::make_strand(runtime_.executor()), server_->run(),
                              [this](std::exception_ptr e, Status s) {
                                  // An exception becomes a failed Status, so the promise is
                                  // fulfilled either way and stop() doesn't sit out its full wait.
                                  if (e) s = norvelle::fail("crashed");
                                  done_.set_value(std::move(s));
                              });
        ended_ = done_.get_future();
    }
    ~Engine() { stop(); }

    static ftpd::ServerOptions defaults() {
        ftpd::ServerOptions o;
        o.address = "127.0.0.1";
        o.port = 0;
        o.greeting = "Norvelle FTP Server Ready";
        o.idle_timeout = 20s;
        // Shorter than RawClient's 10 second socket timeout, so a client waiting on the control
        // connection can still see what the server does when this wait runs out.
        o.data_connection_wait = 5s;
        o.grace_period = 1s;
        o.passive_port_min = 47000;
        o.passive_port_max = 47999;
        return o;
    }

    // Stops and waits; returns how long the engine took to return.
    std::chrono::milliseconds stop() {
        // A test may stop the engine itself to measure the time; the destructor's later call then
        // returns at once.
        if (stopped_) return 0ms;
        stopped_ = true;
        const auto t0 = std::chrono::steady_clock::now();
        backend_.stop();
        EXPECT_EQ(ended_.wait_for(30s), std::future_status::ready);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }

    std::uint16_t port() const { return server_->local_port(); }
    // Waits until at most n connections are open; false when that takes
    // longer than the limit. A connection leaves once the listener has heard
    // all it had to tell.
    bool wait_for_connections(std::size_t n, std::chrono::milliseconds limit = 10s) {
        return eventually([&] { return server_->connection_count() <= n; }, limit);
    }
    fs::path root() const { return tmp_.path() / "root"; }
    fs::path outside() const { return tmp_.path() / "outside"; }
    RecordingListener& listener() { return *listener_; }
    std::string url() const { return "ftp://127.0.0.1:" + std::to_string(port()) + "/"; }

  private:
    // Declaration order matters: members are destroyed in reverse, so the server goes before the
    // runtime whose executor it uses, and the folder is removed last.
    TempDir tmp_;
    rt::Runtime runtime_;
    Backend backend_;
    std::shared_ptr<RecordingListener> listener_;
    std::unique_ptr<ftpd::Server> server_;
    std::promise<Status> done_;
    std::future<Status> ended_;
    bool stopped_ = false;
};

// The engine's defaults with FTPS in the given mode, with a certificate made once.
inline ftpd::ServerOptions with_tls(ftpd::TlsMode mode, bool require_reuse = false) {
    // A root of the tests' own and, signed by it, an RSA and an ECDSA server
    // certificate, as the program serves them: OpenSSL picks one per client.
    static const auto config = [] {
        auto root = tls::make_authority("test root", 30);
        EXPECT_TRUE(root.has_value());
        std::vector<tls::Identity> servers;
        for (auto type : {tls::KeyType::Rsa, tls::KeyType::Ecdsa}) {
            auto signed_one = tls::sign_server_certificate(*root, *tls::make_key(type),
                                                           {"127.0.0.1", {"localhost"}, {"127.0.0.1"}}, 30);
            EXPECT_TRUE(signed_one.has_value());
            servers.push_back(*signed_one);
        }
        auto made = tls::Config::server(servers);
        EXPECT_TRUE(made.has_value());
        return *made;
    }();
    auto o = Engine::defaults();
    o.tls_mode = mode;
    o.tls = config;
    o.require_tls_session_reuse = require_reuse;
    return o;
}

// The client side's TLS settings (the engine's certificate is not checked).
inline const tls::Config& client_tls() {
    static const auto config = [] {
        auto made = tls::Config::client();
        EXPECT_TRUE(made.has_value());
        return *made;
    }();
    return *config;
}

struct Reply {
    int code = 0;
    std::string text;  // the whole reply, every line
};

// A control connection driven line by line, with blocking sockets and timeouts.
class RawClient {
  public:
    RawClient(std::uint16_t port, const char* source = "127.0.0.1") {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        set_timeout(fd_, 10s);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() {
        tls_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    bool secure() const { return tls_.has_value(); }

    // AUTH TLS and the handshake: from then on everything goes through TLS.
    bool start_tls() {
        if (command("AUTH TLS").code != 234) return false;
        auto channel = tls::Channel::connect(client_tls(), fd_);
        if (!channel || channel->handshake().want != tls::Want::Done) return false;
        tls_.emplace(std::move(*channel));
        return true;
    }

    // One byte as urgent (out-of-band) data, beside the stream.
    bool send_urgent(char byte) { return ::send(fd_, &byte, 1, MSG_OOB | MSG_NOSIGNAL) == 1; }

    static void set_timeout(int fd, std::chrono::milliseconds t) {
        // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 and 500000. Zero
        // would turn the timeout off.
        timeval tv{static_cast<time_t>(t.count() / 1000),
                   static_cast<suseconds_t>((t.count() % 1000) * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }

    bool send_raw(const std::string& s) {
        if (tls_) return tls_->write(s).want == tls::Want::Done;
        std::size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<std::size_t>(n);
        }
        return true;
    }

    // One reply, multi-line replies included; code 0 when the server closed.
    Reply read_reply() {
        Reply r;
        std::string first = read_line();
        if (first.size() < 4) return r;
        r.text = first;
        const std::string code = first.substr(0, 3);
        if (first[3] == '-') {
            for (;;) {
                std::string l = read_line();
                if (l.empty()) return r;
                r.text += "\n" + l;
                // The reply ends at a line with the opening code followed by a space. After
                // "211-Features", the line " MDTM" is collected and "211 End" finishes it with
                // code 211. If the connection ends earlier, code stays 0 and text keeps what
                // arrived.
                if (l.size() >= 4 && l.compare(0, 3, code) == 0 && l[3] == ' ') break;
            }
        }
        r.code = std::stoi(code);
        return r;
    }

    // Reads a single reply, so a transfer command that answers with 150 and later 226 needs a
    // read_reply() for the second.
    Reply command(const std::string& line) {
        send_raw(line + "\r\n");
        return read_reply();
    }

    void login(const std::string& user = "cam", const std::string& pass = "pw") {
        Reply u = command("USER " + user);
        if (u.code == 331) {
            Reply p = command("PASS " + pass);
            // A failed ASSERT returns from login() only, and the calling test carries on.
            ASSERT_EQ(p.code, 230) << p.text;
        } else {
            ASSERT_EQ(u.code, 230) << u.text;
        }
    }

    // PASV and a connected data socket (from source); -1 when it failed.
    int pasv_connect(const char* source = "127.0.0.1", std::uint16_t* port_out = nullptr) {
        Reply r = command("PASV");
        if (r.code != 227) return -1;
        unsigned h1, h2, h3, h4, p1, p2;
        auto open = r.text.find('(');
        if (std::sscanf(r.text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
            return -1;
        // The port arrives as two bytes, high one first: 184 and 10 give 184 * 256 + 10 = 47114.
        // The host numbers are parsed but not used, as connect_to() goes to 127.0.0.1. The caller
        // owns the returned socket and must close it.
        const std::uint16_t port = static_cast<std::uint16_t>(p1 * 256 + p2);
        if (port_out) *port_out = port;
        return connect_to(port, source);
    }

    static int connect_to(std::uint16_t port, const char* source = "127.0.0.1") {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        set_timeout(fd, 10s);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Everything until the peer closes (or the timeout).
    static std::string read_all(int fd) {
        std::string out;
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // A close, an error and a timeout all end the loop alike, and the socket stays open
            // for the caller to close.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    bool next_byte(char& c) {
        if (!tls_) return ::recv(fd_, &c, 1, 0) == 1;
        if (received_.empty()) {
            char chunk[4096];
            const tls::Step step = tls_->read(chunk);
            if (step.want != tls::Want::Done) return false;  // closed, failed, or the socket's time limit
            received_.assign(chunk, step.bytes);
        }
        c = received_.front();
        received_.erase(0, 1);
        return true;
    }

    std::string read_line() {
        std::string line;
        char c;
        while (true) {
            if (!next_byte(c)) return line;
            if (c == '\n') break;
            if (c != '\r') line.push_back(c);
        }
        return line;
    }

    int fd_ = -1;
    bool connected_ = false;
    std::optional<tls::Channel> tls_;
    std::string received_;  // decrypted, not yet read
};

// One data connection from the client's side, made in any of the four ways,
// and through TLS when the session protects its data connections.
class DataLink {
  public:
    // Prepares it with `command` (PASV, EPSV, PORT or EPRT): connects at once
    // in passive mode, listens in active mode. Nothing when refused.
    static std::unique_ptr<DataLink> prepare(RawClient& c, const std::string& command) {
        auto link = std::unique_ptr<DataLink>(new DataLink);
        if (command == "PASV" || command == "EPSV") {
            const Reply r = c.command(command);
            unsigned h1, h2, h3, h4, p1, p2;
            int port = -1;
            if (r.code == 227 && std::sscanf(r.text.c_str() + r.text.find('('), "(%u,%u,%u,%u,%u,%u)", &h1,
                                             &h2, &h3, &h4, &p1, &p2) == 6)
                port = static_cast<int>(p1 * 256 + p2);
            if (r.code == 229 && r.text.find("|||") != std::string::npos)
                port = std::atoi(r.text.c_str() + r.text.find("|||") + 3);
            if (port <= 0) return nullptr;
            link->fd_ = RawClient::connect_to(static_cast<std::uint16_t>(port));
            return link->fd_ >= 0 ? std::move(link) : nullptr;
        }
        link->listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        RawClient::set_timeout(link->listener_, 10s);  // accept waits no longer
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(link->listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(link->listener_, 1) != 0 ||
            ::getsockname(link->listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return nullptr;
        const unsigned port = ntohs(a.sin_port);
        const std::string line = command == "PORT" ? "PORT 127,0,0,1," + std::to_string(port / 256) + "," +
                                                         std::to_string(port % 256)
                                                   : "EPRT |1|127.0.0.1|" + std::to_string(port) + "|";
        return c.command(line).code == 200 ? std::move(link) : nullptr;
    }
    ~DataLink() {
        tls_.reset();
        if (fd_ >= 0) ::close(fd_);
        if (listener_ >= 0) ::close(listener_);
    }

    // After the 150: takes the engine's connection in active mode, then the
    // TLS handshake when protected.
    bool start(bool protect) {
        if (fd_ < 0) {
            fd_ = ::accept(listener_, nullptr, nullptr);
            if (fd_ < 0) return false;
            RawClient::set_timeout(fd_, 10s);
        }
        if (!protect) return true;
        auto channel = tls::Channel::connect(client_tls(), fd_);
        if (!channel || channel->handshake().want != tls::Want::Done) return false;
        tls_.emplace(std::move(*channel));
        return true;
    }

    bool send(std::string_view bytes) {
        if (tls_) return tls_->write(bytes).want == tls::Want::Done;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The end of the data: close_notify when protected, then the end of the stream (FIN).
    void finish() {
        if (tls_) tls_->close();
        ::shutdown(fd_, SHUT_WR);
    }

  private:
    DataLink() = default;
    int listener_ = -1;
    int fd_ = -1;
    std::optional<tls::Channel> tls_;
};

}  // namespace ftptest
