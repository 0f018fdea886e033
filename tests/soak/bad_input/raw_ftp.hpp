#pragma once
// An FTP client on plain sockets for hostile tests: it sends every byte as
// given (NUL bytes, backslashes, "..", over-long lines) where a real client
// would fix, refuse or split them, and it can open data connections from
// another source address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace norvelle::test {

struct FtpReply {
    int code = 0;  // 0: no reply in time, -1: the connection was closed
    std::string text;
};

// A TCP connection to 127.0.0.1:port from `source` (any port); -1 on failure.
inline int tcp_connect(unsigned short port, const char* source = nullptr, const char* to = "127.0.0.1") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, to, &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything until the peer closes, or until nothing came for `quiet`.
inline std::string read_to_end(int fd, std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
    std::string out;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

class RawFtp {
  public:
    explicit RawFtp(unsigned short port, const char* source = nullptr) : fd_(tcp_connect(port, source)) {
        if (fd_ >= 0) greeting_ = reply();
    }
    ~RawFtp() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawFtp(const RawFtp&) = delete;
    RawFtp& operator=(const RawFtp&) = delete;

    bool connected() const { return fd_ >= 0 && greeting_.code == 220; }
    const FtpReply& greeting() const { return greeting_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) { return send_all(fd_, bytes); }

    // One whole reply, multi-line replies joined.
    FtpReply reply(std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string collected;
        std::string first_code;
        for (;;) {
            const auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                collected += line + "\n";
                if (line.size() >= 3 && first_code.empty()) first_code = line.substr(0, 3);
                if (line.size() >= 4 && line.compare(0, 3, first_code) == 0 && line[3] == ' ')
                    return {std::atoi(first_code.c_str()), collected};
                if (line.size() == 3 && line == first_code) return {std::atoi(first_code.c_str()), collected};
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {0, collected + pending_};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {-1, collected + pending_};
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

    FtpReply cmd(std::string_view line) {
        std::string text(line);
        text += "\r\n";
        if (!send(text)) return {-1, "send failed"};
        return reply();
    }

    bool login(const std::string& user = "camera", const std::string& password = "pw") {
        auto u = cmd("USER " + user);
        if (u.code == 230) return true;
        return u.code == 331 && cmd("PASS " + password).code == 230;
    }

    // PASV; the port to connect to, or nothing.
    std::optional<unsigned short> pasv() {
        auto r = cmd("PASV");
        if (r.code != 227) return std::nullopt;
        const auto open = r.text.find('(');
        unsigned a, b, c, d, p1, p2;
        if (open == std::string::npos ||
            std::sscanf(r.text.c_str() + open, "(%u,%u,%u,%u,%u,%u)", &a, &b, &c, &d, &p1, &p2) != 6)
            return std::nullopt;
        return static_cast<unsigned short>(p1 * 256 + p2);
    }

    // A data command in passive mode: the data connection is made first, the
    // command sent, bytes sent (upload) or read (everything else), and the
    // final reply returned with what came over the data connection.
    struct Transfer {
        FtpReply reply;
        std::string data;
    };
    Transfer transfer(std::string_view line, const std::optional<std::string>& upload = std::nullopt) {
        Transfer out;
        auto port = pasv();
        if (!port) {
            out.reply = {0, "PASV failed"};
            return out;
        }
        const int data = tcp_connect(*port);
        out.reply = cmd(line);
        if (out.reply.code == 150 || out.reply.code == 125) {
            if (upload) {
                send_all(data, *upload);
                ::shutdown(data, SHUT_WR);
                read_to_end(data, std::chrono::seconds(10));
            } else {
                out.data = read_to_end(data);
            }
            ::close(data);
            out.reply = reply();
        } else if (data >= 0) {
            ::close(data);
        }
        return out;
    }

  private:
    int fd_;
    FtpReply greeting_;
    std::string pending_;
};

}  // namespace norvelle::test
