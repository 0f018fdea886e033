// A stand-alone server for clients and benchmarks: the engine over a confined
// directory, a listener that only counts, login open to everyone unless
// --user and --pass are given. Prints "port N" once listening; ends on
// SIGINT/SIGTERM with the engine's graceful shutdown.
//
//   ftpd_serve ROOT PORT [--user U --pass P] [--idle-ms N] [--pasv MIN MAX]
//              [--max-conn N] [--max-per-address N] [--tasks N] [--blocking N]
//              [--tls CERT.pem KEY.pem [--tls-required] [--tls-reuse]]
//
// --tls serves FTPS beside plain FTP with that certificate and key;
// --tls-required refuses plain sessions; --tls-reuse makes protected data
// connections resume the control connection's TLS session.
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>

#include "base/log.hpp"
#include "ftpd/fs_storage.hpp"
#include "ftpd/server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop_flag.hpp"

using namespace norvelle;

namespace {

class PasswordCheck final : public ftpd::Authenticator {
  public:
    PasswordCheck(std::string user, std::string pass) : user_(std::move(user)), pass_(std::move(pass)) {}
    rt::Task<Result<ftpd::User>> authenticate(std::string user,
                                              std::optional<std::string> password) override {
        if (user_.empty() || (user == user_ && password && *password == pass_)) co_return ftpd::User{user};
        co_return fail("wrong user name or password");
    }

  private:
    std::string user_, pass_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROOT PORT [options]\n", argv[0]);
        return 2;
    }
    log::init(log::Sink::Stderr);
    ftpd::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    options.greeting = "ftpd_serve ready";
    options.passive_port_min = 40000;
    options.passive_port_max = 44999;
    std::string user, pass;
    unsigned tasks = 1, blocking = 4;  // as the program runs it
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--user")
            user = next();
        else if (a == "--pass")
            pass = next();
        else if (a == "--idle-ms")
            options.idle_timeout = std::chrono::milliseconds(std::stol(next()));
        else if (a == "--pasv") {
            options.passive_port_min = static_cast<std::uint16_t>(std::stoi(next()));
            options.passive_port_max = static_cast<std::uint16_t>(std::stoi(next()));
        } else if (a == "--max-conn")
            options.max_connections = std::stoul(next());
        else if (a == "--max-per-address")  // every connection of a benchmark comes from one address
            options.max_connections_per_address = options.max_unauthenticated_per_address =
                std::stoul(next());
        else if (a == "--tasks")
            tasks = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--blocking")
            blocking = static_cast<unsigned>(std::stoul(next()));
        else if (a == "--tls") {
            tls::Identity identity;
            identity.certificate_pem = read_text(next());
            identity.key_pem = read_text(next());
            auto config = tls::Config::server(identity);
            if (!config) {
                std::fprintf(stderr, "TLS: %s\n", config.error().message.c_str());
                return 1;
            }
            options.tls = std::move(*config);
            if (options.tls_mode == ftpd::TlsMode::Off) options.tls_mode = ftpd::TlsMode::Allowed;
        } else if (a == "--tls-required")
            options.tls_mode = ftpd::TlsMode::Required;
        else if (a == "--tls-reuse")
            options.require_tls_session_reuse = true;
    }

    rt::Runtime runtime(tasks, blocking);
    auto storage = ftpd::FilesystemStorage::open(argv[1], runtime.blocking_pool());
    if (!storage) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[1], storage.error().message.c_str());
        return 1;
    }
    rt::StopFlag stop;
    ftpd::Server server(runtime.executor(), options, std::make_shared<PasswordCheck>(user, pass),
                        storage->factory(), nullptr,
                        [&stop]() -> rt::Task<void> { co_await stop.async_wait(rt::use_task); });
    if (auto bound = server.bind(); !bound) {
        std::fprintf(stderr, "cannot listen: %s\n", bound.error().message.c_str());
        return 1;
    }
    std::printf("port %u\n", server.local_port());
    std::fflush(stdout);

    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { stop.stop(); });

    std::promise<Status> done;
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), server.run(),
                          [&](std::exception_ptr e, Status s) {
                              if (e) s = fail("server crashed");
                              done.set_value(std::move(s));
                          });
    Status ended = done.get_future().get();
    if (!ended) {
        std::fprintf(stderr, "server failed: %s\n", ended.error().message.c_str());
        return 1;
    }
    return 0;
}
