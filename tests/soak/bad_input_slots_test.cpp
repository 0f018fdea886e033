// Connection slots against the running program: the headless host with its
// real FTP service, a TLS handshake that stalls, connections that never log
// in, and a crowd of them from many addresses while a camera that uploaded
// before keeps its way in. Each test prints how long a slot was held and who
// got in.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <future>
#include <optional>

#include "bad_input/raw_ftp.hpp"
#include "soak_rig.hpp"

using namespace norvelle::test;
using namespace norvelle::test::soak;
using Clock = std::chrono::steady_clock;

namespace {

// The service's limits: 1,000 connections, of which 64 are kept for
// addresses that completed an upload in this run; 8 connections of an
// address that are not logged in yet.
constexpr int kMaxConnections = 1000;
constexpr int kKeptForUploaders = 64;
constexpr int kNotLoggedInPerAddress = 8;

// Longer than any limit that should end a connection here (30 s), far
// shorter than the idle limit (300 s).
constexpr auto kWaitLimit = 120s;

// The service with the camera's login, FTPS as given ("off", "allowed").
void start_service(Rig& rig, const std::string& ftps) {
    rig.ok("set_port", {{"port", rig.port()}});
    rig.ok("set_dest_folder", {{"folder", rig.dest().string()}});
    rig.ok("save_password", {{"password", kPassword}});
    rig.ok("set_credentials", {{"username", kUser}, {"password", kPassword}});
    rig.ok("set_ftps_mode", {{"mode", ftps}});
    rig.ok("start_server");
}

std::uint64_t ms_since(Clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// What the server sent until it closed the connection, or nothing when it
// did not close it by `until`.
std::optional<std::string> until_closed(int fd, Clock::time_point until) {
    std::string got;
    char buf[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The source address of the i-th of a crowd, eight to an address (all of
// 127.0.0.0/8 reaches the loopback): as many as an address may hold before
// logging in.
std::string crowd_address(int i) {
    return "127.0.0." + std::to_string(2 + i / 8);
}

// A thousand connections need as many descriptors on this side too.
void raise_descriptor_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < l.rlim_max) {
        l.rlim_cur = l.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &l);
    }
}

// The start of a ClientHello: a record header announcing 200 bytes, and the
// first few of them.
const std::string kHalfClientHello("\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03", 11);

}  // namespace

// Connections that stop in the TLS handshake after AUTH TLS hold their
// address's slots only until the handshake limit, and get no reply into the
// half-made session (nor in plain text): the server closes them at once.
TEST(BadInputSlots, AStalledTlsHandshakeIsClosedAtItsLimitWithNoReply) {
    TempDir dir;
    Rig rig(dir.path(), /*with_station=*/false);
    start_service(rig, "allowed");
    const char* from = "127.0.0.9";
    struct Stalled {
        std::unique_ptr<RawFtp> ftp;
        Clock::time_point since;
    };
    std::vector<Stalled> stalled;
    for (int i = 0; i < kNotLoggedInPerAddress; ++i) {
        auto ftp = std::make_unique<RawFtp>(rig.port(), from);
        ASSERT_TRUE(ftp->connected());
        ASSERT_EQ(ftp->cmd("AUTH TLS").code, 234);
        // Half of them send the start of their handshake, half nothing at all.
        if (i % 2) ASSERT_TRUE(ftp->send(kHalfClientHello));
        stalled.push_back({std::move(ftp), Clock::now()});
    }
    EXPECT_EQ(RawFtp(rig.port(), from).greeting().code, 421) << "the address holds all it may";

    const auto until = Clock::now() + kWaitLimit;
    std::uint64_t longest = 0;
    for (auto& s : stalled) {
        const auto sent = until_closed(s.ftp->fd(), until);
        ASSERT_TRUE(sent.has_value())
            << "a stalled handshake still held its slot after " << ms_since(s.since) << " ms";
        longest = std::max(longest, ms_since(s.since));
        // At most a TLS alert record, never a reply.
        EXPECT_TRUE(sent->empty() || (*sent)[0] == '\x15') << *sent;
        EXPECT_EQ(sent->find("421"), std::string::npos) << *sent;
    }
    EXPECT_LT(longest, 60'000u);
    RawFtp after(rig.port(), from);
    EXPECT_TRUE(after.connected()) << after.greeting().text;
    EXPECT_TRUE(after.login(kUser, kPassword));
    std::printf(
        "\nstalled TLS handshakes: %zu from one address held their slots for at most %llu ms after AUTH "
        "(handshake limit 30 s), closed with no reply; the address got in again afterwards\n",
        stalled.size(), static_cast<unsigned long long>(longest));
}

// A crowd of connections that never log in, from many addresses and within
// every address's share, takes every slot newcomers may have; a camera that
// uploaded before still gets in and uploads.
TEST(BadInputSlots, ACrowdThatNeverLogsInLeavesRoomForACameraThatUploaded) {
    raise_descriptor_limit();
    TempDir dir;
    Rig rig(dir.path(), /*with_station=*/false);
    start_service(rig, "off");
    {
        RawFtp camera(rig.port(), "127.0.0.1");
        ASSERT_TRUE(camera.login(kUser, kPassword));
        ASSERT_EQ(camera.transfer("STOR first.jpg", std::string(100'000, 'a')).reply.code, 226);
        camera.cmd("QUIT");
    }

    const int crowd = kMaxConnections;
    std::vector<std::unique_ptr<RawFtp>> held;
    int greeted = 0, refused = 0;
    const auto started = Clock::now();
    for (int i = 0; i < crowd; ++i) {
        held.push_back(std::make_unique<RawFtp>(rig.port(), crowd_address(i).c_str()));
        const int code = held.back()->greeting().code;
        greeted += code == 220;
        refused += code == 421;
    }
    const auto fill_ms = ms_since(started);
    // The crowd's first connections must still be there, short of the login limit.
    ASSERT_LT(fill_ms, 20'000u) << "the crowd took too long to gather for what follows";
    EXPECT_EQ(greeted, kMaxConnections - kKeptForUploaders);
    EXPECT_EQ(greeted + refused, crowd);

    RawFtp stranger(rig.port(), "127.0.0.200");
    EXPECT_EQ(stranger.greeting().code, 421) << "a newcomer found room beyond the newcomers' share";
    RawFtp camera(rig.port(), "127.0.0.1");
    ASSERT_TRUE(camera.connected()) << camera.greeting().text;
    ASSERT_TRUE(camera.login(kUser, kPassword));
    EXPECT_EQ(camera.transfer("STOR second.jpg", std::string(100'000, 'b')).reply.code, 226);
    EXPECT_EQ(read_file(rig.dest() / "second.jpg"), std::string(100'000, 'b'));
    std::printf(
        "\na crowd of %d connections that never log in, eight from each of %d addresses (%llu ms): %d "
        "greeted, %d turned away with 421, a newcomer turned away too; the camera that had uploaded got "
        "in (greeting %d) and uploaded again\n",
        crowd, crowd / 8, static_cast<unsigned long long>(fill_ms), greeted, refused, camera.greeting().code);
}

// A connection that has not logged in 30 s after it arrived is closed with
// 421, whatever it does meanwhile: keeps silent, sends NOOP after NOOP, or
// leaves a command line unfinished.
TEST(BadInputSlots, AConnectionThatNeverLogsInIsClosedAtTheLoginLimit) {
    TempDir dir;
    Rig rig(dir.path(), /*with_station=*/false);
    start_service(rig, "off");
    enum class Does { Nothing, Noops, UnfinishedLine };
    struct Case {
        const char* name;
        Does does;
        const char* from;
    };
    const Case cases[] = {
        {"keeps silent", Does::Nothing, "127.0.0.11"},
        {"sends NOOP every second", Does::Noops, "127.0.0.12"},
        {"leaves a line unfinished", Does::UnfinishedLine, "127.0.0.13"},
    };
    struct Outcome {
        FtpReply last;
        bool closed = false;
        std::uint64_t ms = 0;
    };
    std::vector<std::future<Outcome>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, [&rig, c] {
            Outcome out;
            const auto t0 = Clock::now();
            RawFtp ftp(rig.port(), c.from);
            if (!ftp.connected()) return out;
            if (c.does == Does::UnfinishedLine) ftp.send("USER cam");
            if (c.does == Does::Noops) {
                // Each NOOP is answered; between them the client waits a
                // second for whatever else the server says.
                while (Clock::now() - t0 < kWaitLimit) {
                    out.last = ftp.cmd("NOOP");
                    if (out.last.code != 200) break;
                    out.last = ftp.reply(1s);
                    if (out.last.code != 0) break;
                }
            } else {
                out.last = ftp.reply(kWaitLimit);
            }
            out.ms = ms_since(t0);
            out.closed = ftp.reply(10s).code == -1;
            return out;
        }));
    std::printf("\n");
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Outcome o = runs[i].get();
        EXPECT_EQ(o.last.code, 421) << cases[i].name << ": " << o.last.text;
        EXPECT_TRUE(o.closed) << cases[i].name;
        EXPECT_GE(o.ms, 30'000u) << cases[i].name << ": closed before the login limit";
        EXPECT_LT(o.ms, 60'000u) << cases[i].name;
        std::printf("a connection that %s: %d after %llu ms, closed: %s\n", cases[i].name, o.last.code,
                    static_cast<unsigned long long>(o.ms), o.closed ? "yes" : "no");
    }
    std::printf("(login limit 30 s)\n");
}
