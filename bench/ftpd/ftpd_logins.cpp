// Opens N control connections at once, logs each in and keeps them idle.
// Prints the seconds from the first connect to the last 230, then waits for a
// line on standard input before closing everything (so the caller can measure
// the server's memory meanwhile). A native client, so that the time measured
// is the server's and not the client's.
//
//   ftpd_logins PORT USER PASS N
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<std::string> read_reply(tcp::socket& s, std::string& buf) {
    for (;;) {
        auto n = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), '\n', asio::use_awaitable);
        std::string line = buf.substr(0, n);
        buf.erase(0, n);
        if (line.size() >= 4 && line[3] == ' ') co_return line;
    }
}

asio::awaitable<void> login(tcp::socket& s, std::uint16_t port, std::string user, std::string pass,
                            int& done) {
    std::string buf;
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    auto r = co_await read_reply(s, buf);
    if (r.rfind("220", 0) != 0) throw std::runtime_error("greeting: " + r);
    std::string cmd = "USER " + user + "\r\n";
    co_await asio::async_write(s, asio::buffer(cmd), asio::use_awaitable);
    r = co_await read_reply(s, buf);
    if (r.rfind("331", 0) == 0) {
        cmd = "PASS " + pass + "\r\n";
        co_await asio::async_write(s, asio::buffer(cmd), asio::use_awaitable);
        r = co_await read_reply(s, buf);
    }
    if (r.rfind("230", 0) != 0) throw std::runtime_error("login: " + r);
    ++done;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT USER PASS N\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const int n = std::stoi(argv[4]);
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    int done = 0, failed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        sockets.push_back(std::make_unique<tcp::socket>(io));
        asio::co_spawn(io, login(*sockets.back(), port, argv[2], argv[3], done), [&](std::exception_ptr e) {
            if (e) ++failed;
        });
    }
    io.run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (failed || done != n) {
        std::fprintf(stderr, "%d of %d logins failed\n", n - done, n);
        return 1;
    }
    std::printf("%.3f\n", secs);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    return 0;
}
