// The forward client against real stations (pyftpdlib on 127.0.0.1) and a
// scripted station for the faults real servers do not produce on demand.
#include "forwarding/ftp_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <sstream>

#include "base/error_advice.hpp"
#include "forwarding/forwarder.hpp"
#include "support/process.hpp"
#include "support/run_task.hpp"
#include "support/stations.hpp"
#include "support/temp_dir.hpp"
#include "tls/tls.hpp"

using namespace norvelle;
using namespace norvelle::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> picture(std::size_t n, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 11));
    return v;
}

std::string as_text(const std::vector<std::uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

TcpEndpoint local(unsigned short port) {
    return TcpEndpoint(rt::asio::ip::make_address("127.0.0.1"), port);
}

// A station certificate with its key in one file, as the stations take it;
// its fingerprint.
std::string station_certificate(const fs::path& file) {
    auto identity = norvelle::tls::make_self_signed("localhost", {}, {"127.0.0.1"}, 30);
    EXPECT_TRUE(identity);
    write_file(file, identity->key_pem + identity->certificate_pem);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return *norvelle::tls::fingerprint(identity->certificate_pem);
}

// The command lines a scripted station wrote down, one each.
std::vector<std::string> recorded(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream in(fs::exists(file) ? read_file(file) : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

class ForwardClient : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir / "station");
        fs::create_directories(dir / "data");
        history = *TransferHistory::load(dir / "data", runtime.blocking_pool());
    }

    ForwardJob job(const std::vector<std::uint8_t>& bytes, const std::string& name = "IMG_0001.jpg") {
        const fs::path source = dir / "received" / "IMG_0001.CR3";
        const FileVersion v{bytes.size() * 10, 1, 0, fnv1a(bytes.data(), bytes.size())};
        EXPECT_TRUE(history->confirm(source, v, true));
        return ForwardJob{"IMG_0001.CR3", name, source,
                          std::make_shared<const std::vector<std::uint8_t>>(bytes), v};
    }
    Result<std::string> send(const ForwardJob& j, unsigned short port, const std::string& user = "",
                             const std::string& password = "", const std::string& address = "127.0.0.1") {
        return transfer_job(j, ForwardEndpoint{address, port, user, password}, {local(port)}, *history,
                            control);
    }
    // Over FTPS as `tls` says, trusting `pinned` (none: the first certificate
    // seen, which `seen` receives).
    Result<std::string> send_tls(const ForwardJob& j, unsigned short port, ForwardTls tls, std::string pinned,
                                 std::string* seen, const std::string& user = "",
                                 const std::string& password = "") {
        ForwardEndpoint endpoint{"127.0.0.1", port, user, password};
        endpoint.tls = tls;
        endpoint.pinned_fingerprint = std::move(pinned);
        return transfer_job(j, endpoint, {local(port)}, *history, control, seen);
    }
    Record record_of(const ForwardJob& j) { return **history->lookup(j.path); }

    TempDir dir;
    rt::Runtime runtime{1, 2};
    std::shared_ptr<TransferHistory> history;
    ServiceControl control;
};

}  // namespace

TEST(FtpReplies, PassiveAndSizeRepliesAreReadDefensively) {
    using Pasv = std::optional<std::pair<std::array<std::uint8_t, 4>, std::uint16_t>>;
    EXPECT_EQ(parse_pasv_reply("Entering Passive Mode (127,0,0,1,203,32)."), (Pasv{{{127, 0, 0, 1}, 52000}}));
    EXPECT_EQ(parse_pasv_reply("=10,1,2,3,0,21"), (Pasv{{{10, 1, 2, 3}, 21}}));
    for (const char* bad : {"Entering Passive Mode", "(127,0,0,1,203)", "(256,0,0,1,1,1)",
                            "(1,2,3,4,5,99999999999)", "(1,2,3,4,5,-6)", "(,,,,,)", ""})
        EXPECT_FALSE(parse_pasv_reply(bad)) << bad;
    EXPECT_EQ(parse_size_reply("4096"), 4096u);
    EXPECT_EQ(parse_size_reply(" 18446744073709551615 "), 18446744073709551615ULL);
    for (const char* bad : {"18446744073709551616", "-1", "12 bytes", "", "0x10"})
        EXPECT_FALSE(parse_size_reply(bad)) << bad;
}

TEST(FtpReplies, EndpointIdentityIsTrimmedAndLowerCase) {
    EXPECT_EQ(endpoint_id(ForwardEndpoint{"  MyStation \t", 2121, "Viewer", "pw"}),
              (EndpointId{"mystation", 2121, "Viewer"}));
}

TEST_F(ForwardClient, UploadsVerifiesAndRecordsWithAndWithoutALogin) {
    for (const bool with_login : {true, false}) {
        fs::remove_all(dir / "station");
        fs::create_directories(dir / "station");
        Station station(dir / "station", with_login ? "viewer" : "", with_login ? "vpass" : "");
        ASSERT_TRUE(station.ready());
        const auto bytes = picture(3 << 20, with_login);
        const auto j = job(bytes);
        // Without a login name a configured password is ignored (anonymous login).
        auto stored = send(j, station.port(), with_login ? "viewer" : "", with_login ? "vpass" : "ignored");
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_EQ(*stored, "IMG_0001.jpg");
        EXPECT_EQ(read_file(dir / "station" / "IMG_0001.jpg"), as_text(bytes));
        const Record r = record_of(j);
        EXPECT_TRUE(r.processed);
        ASSERT_TRUE(r.reservation);
        EXPECT_EQ(*r.reservation,
                  (Reservation{EndpointId{"127.0.0.1", station.port(), with_login ? "viewer" : ""},
                               "IMG_0001.jpg"}));
        EXPECT_EQ(control.registered_count(), 0u);
    }
}

TEST_F(ForwardClient, TakenNamesGetTheNextFreeNumber) {
    Station station(dir / "station");
    write_file(dir / "station" / "IMG_0001.jpg", "older");
    write_file(dir / "station" / "IMG_0001_1.jpg", "older too");
    const auto bytes = picture(100'000);
    const auto j = job(bytes);
    auto stored = send(j, station.port());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "IMG_0001_2.jpg");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001.jpg"), "older");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001_2.jpg"), as_text(bytes));
    EXPECT_EQ(record_of(j).reservation->filename, "IMG_0001_2.jpg");
}

TEST_F(ForwardClient, ResendRecognisesWhatTheStationAlreadyHolds) {
    Station station(dir / "station");
    const auto bytes = picture(200'000);
    const auto j = job(bytes);
    const EndpointId id{"127.0.0.1", station.port(), ""};

    // Stored completely, but the program stopped before marking it: no second copy.
    ASSERT_TRUE(history->reserve(j.path, j.version.size, j.version.hash, Reservation{id, "IMG_0001.jpg"}));
    write_file(dir / "station" / "IMG_0001.jpg", as_text(bytes));
    const auto before = fs::last_write_time(dir / "station" / "IMG_0001.jpg");
    std::this_thread::sleep_for(20ms);
    auto again = send(j, station.port());
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, "IMG_0001.jpg");
    EXPECT_EQ(fs::last_write_time(dir / "station" / "IMG_0001.jpg"), before);  // not uploaded again
    EXPECT_TRUE(record_of(j).processed);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "station"), fs::directory_iterator()), 1);
}

TEST_F(ForwardClient, HalfStoredFileIsLeftAndTheJobGoesToTheNextName) {
    Station station(dir / "station");
    const auto bytes = picture(200'000);
    const auto j = job(bytes);
    ASSERT_TRUE(history->reserve(j.path, j.version.size, j.version.hash,
                                 Reservation{EndpointId{"127.0.0.1", station.port(), ""}, "IMG_0001.jpg"}));
    write_file(dir / "station" / "IMG_0001.jpg", as_text(bytes).substr(0, 100'000));
    auto stored = send(j, station.port());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "IMG_0001_1.jpg");
    EXPECT_EQ(fs::file_size(dir / "station" / "IMG_0001.jpg"), 100'000u);
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001_1.jpg"), as_text(bytes));
}

TEST_F(ForwardClient, ReservationAtAnotherEndpointIsIgnored) {
    Station station(dir / "station");
    const auto bytes = picture(50'000);
    const auto j = job(bytes);
    ASSERT_TRUE(
        history->reserve(j.path, j.version.size, j.version.hash,
                         Reservation{EndpointId{"old-station", station.port(), ""}, "IMG_0001_7.jpg"}));
    auto stored = send(j, station.port());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "IMG_0001.jpg");
}

TEST_F(ForwardClient, StationWithoutSizeGetsAUniqueNameAndTheTransferReplyCounts) {
    FakeStation station("size502");
    const auto j = job(picture(10'000));
    auto stored = send(j, station.port());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->starts_with("IMG_0001_")) << *stored;
    EXPECT_TRUE(
        stored->ends_with("-" + std::to_string(::getpid()) + "-" + stored->substr(stored->rfind('-') + 1)));
    EXPECT_TRUE(record_of(j).processed);
}

// Every name the station is asked about is taken: after a bounded number of
// SIZE commands the job fails, with no copy under a name of our own.
TEST_F(ForwardClient, AStationWhereEveryNameIsTakenGetsBoundedQuestionsAndNoCopy) {
    const fs::path commands = dir / "commands.txt";
    FakeStation station("all_taken", commands.string());
    const auto j = job(picture(10'000));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto stored = send(j, station.port());
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message,
                  "宛先名の確認失敗: IMG_0001.jpg から 100 個の名前がすべて使われています");
    }
    const auto lines = recorded(commands);
    const auto count = [&](std::string_view verb) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(verb); });
    };
    EXPECT_EQ(count("SIZE "), 2 * kMaxNamesTried);
    EXPECT_EQ(count("SIZE IMG_0001_99.jpg"), 2);
    EXPECT_EQ(count("STOR"), 0);
    EXPECT_EQ(count("PASV"), 0);
    const Record r = record_of(j);
    EXPECT_FALSE(r.processed);
    EXPECT_FALSE(r.reservation);
}

TEST_F(ForwardClient, DataConnectionDroppedHalfWayFailsAndLeavesTheReservation) {
    FakeStation station("drop_half", "65536");
    const auto j = job(picture(4 << 20));
    auto stored = send(j, station.port());
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message.starts_with("FTPデータ送信失敗: ") ||
                stored.error().message.starts_with("FTP転送完了確認失敗: "))
        << stored.error().message;
    const Record r = record_of(j);
    EXPECT_FALSE(r.processed);
    ASSERT_TRUE(r.reservation);
    EXPECT_EQ(r.reservation->filename, "IMG_0001.jpg");
    EXPECT_EQ(control.registered_count(), 0u);
}

// A station that will not keep the file says why; the photographer reads
// what to do about it first. A real server's 550 for a user without write
// right is the same reply as the scripted one.
TEST_F(ForwardClient, RefusedStoresSayWhatToDo) {
    struct Case {
        const char* reply;
        std::optional<KnownFailure> kind;
    } cases[] = {
        {"550 Permission denied.", KnownFailure::NoWriteRight},
        {"553 Could not create file.", KnownFailure::NoWriteRight},
        {"452 Insufficient storage space.", KnownFailure::StationDiskFull},
        {"451 Local error in processing.", std::nullopt},
    };
    for (const auto& c : cases) {
        FakeStation station("stor_refused", c.reply);
        const auto j = job(picture(10'000));
        auto stored = send(j, station.port());
        ASSERT_FALSE(stored) << c.reply;
        EXPECT_EQ(stored.error().message, std::string("FTP転送開始失敗: ") +
                                              (c.kind ? advised(*c.kind, c.reply) : std::string(c.reply)));
        EXPECT_FALSE(record_of(j).processed);
    }
}

TEST_F(ForwardClient, LoginFailuresSayWhatWentWrong) {
    FakeStation refusing("refuse", "100");
    FakeStation silent("silent");
    FakeStation evil("evil530");
    const ForwardTimeouts quick{1s, 1s};
    const unsigned short closed = free_port();
    struct Case {
        unsigned short port;
        std::string text;
    } cases[] = {
        {refusing.port(), "FTPログイン失敗: " + advised(KnownFailure::LoginRefused, "530 not today")},
        {silent.port(), "FTP初期応答失敗: " + advised(KnownFailure::TimedOut, "read timed out")},
        {closed, fmt::format("FTP接続失敗 (127.0.0.1:{}): ", closed) +
                     advised(KnownFailure::ConnectionRefused, std::system_category().message(ECONNREFUSED))},
        // The station's text may neither start a log line of its own nor steer a terminal.
        {evil.port(),
         "FTPログイン失敗: " +
             advised(KnownFailure::LoginRefused,
                     "530 no\\x1B[2J\\x0D2026-12-14 [info] forwarded IMG_0001.jpg\\x1B]0;owned\\x07")},
    };
    const std::size_t descriptors = open_descriptors();
    for (int round = 0; round < 3; ++round)
        for (const auto& c : cases) {
            auto connection = connect_and_login(
                {local(c.port)}, ForwardEndpoint{"127.0.0.1", c.port, "u", "p"}, control, quick);
            ASSERT_FALSE(connection);
            EXPECT_EQ(connection.error().message, c.text);
            control.close_sockets();
        }
    EXPECT_EQ(open_descriptors(), descriptors);  // no socket left behind by any failure
    auto none = connect_and_login({}, ForwardEndpoint{}, control, quick);
    EXPECT_EQ(none.error().message, "接続先アドレスがありません");
}

// Each read has its limit, but a station that sends a byte now and then would
// keep every read within it: the reply as a whole has a deadline too.
TEST_F(ForwardClient, AGreetingTrickledByteByByteEndsAtTheReplyDeadline) {
    FakeStation trickle("trickle", "1");
    auto connection = connect_and_login({local(trickle.port())}, ForwardEndpoint{"127.0.0.1", trickle.port()},
                                        control, ForwardTimeouts{1s, 3s, 4s});
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message,
              "FTP初期応答失敗: " + advised(KnownFailure::TimedOut, "reply timed out"));
    control.close_sockets();
}

TEST_F(ForwardClient, StopBreaksOffABlockedReadAtOnce) {
    FakeStation silent("silent");
    auto attempt = std::async(std::launch::async, [&] {
        return connect_and_login({local(silent.port())}, ForwardEndpoint{"127.0.0.1", silent.port(), "", ""},
                                 control, kForwardingTimeouts);
    });
    std::this_thread::sleep_for(300ms);
    const auto stopped_at = std::chrono::steady_clock::now();
    control.stop();
    ASSERT_EQ(attempt.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 1s);
    EXPECT_FALSE(attempt.get());
    // After the stop nothing new can connect.
    auto late = connect_with_deadline(local(silent.port()), control, 1s);
    EXPECT_EQ(late.error().message, "転送サービスを停止しました");
}

TEST_F(ForwardClient, ConnectionAttemptKeepsOneHandshakeAcrossSlices) {
    // A listener whose backlog is full drops new handshakes: the attempt runs
    // to its deadline and says so.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        fillers.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        ::connect(fillers.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    auto connected = connect_with_deadline(local(ntohs(addr.sin_port)), control, 1200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().message, "データ接続がタイムアウトしました");
    EXPECT_GE(took, 1100ms);
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

namespace {

// The connection test on the runtime's threads, as the page's command runs it.
class ConnectionTest : public ::testing::Test {
  protected:
    rt::Task<Result<ConnectionTestResult>> connection_test(ForwardEndpoint endpoint) {
        return test_forward_connection(runtime.executor(), runtime.blocking_pool(), std::move(endpoint));
    }

    TempDir dir;
    rt::Runtime runtime{1, 2};
};

}  // namespace

TEST_F(ConnectionTest, AnswersForEveryKindOfStation) {
    fs::create_directories(dir / "station");
    Station station(dir / "station", "viewer", "vpass");
    FakeStation silent("silent");
    auto test = [&](std::string ip, unsigned short port, std::string user, std::string password) {
        return run_task(runtime, connection_test(ForwardEndpoint{ip, port, user, password}));
    };
    EXPECT_TRUE(test(" 127.0.0.1 ", station.port(), "viewer", "vpass"));
    EXPECT_EQ(test("  \t", station.port(), "", "").error().message, "IPアドレスが設定されていません");
    // As typed with a Japanese input method: full-width spaces around, or nothing else.
    EXPECT_TRUE(test("\u3000127.0.0.1\u3000", station.port(), "viewer", "vpass"));
    EXPECT_EQ(test("\u3000 \u3000", station.port(), "", "").error().message,
              "IPアドレスが設定されていません");
    // What the user can do comes first, the station's own words after it.
    const std::string wrong = test("127.0.0.1", station.port(), "viewer", "wrong").error().message;
    EXPECT_TRUE(wrong.starts_with("FTPログイン失敗: " + std::string(advice_for(KnownFailure::LoginRefused)) +
                                  "（530 "))
        << wrong;
    EXPECT_TRUE(wrong.ends_with("）")) << wrong;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test("127.0.0.1", silent.port(), "", "").error().message,
              "FTP初期応答失敗: " + advised(KnownFailure::TimedOut, "read timed out"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    const std::string unknown = test("no-such-host.invalid", 21, "", "").error().message;
    EXPECT_TRUE(unknown.starts_with(
        "アドレス解決失敗: " + std::string(advice_for(KnownFailure::NameNotFound)) + "（"))
        << unknown;
}

// The test trusts nothing on its own: a certificate not confirmed yet comes
// back for the user to compare, before any login is tried.
TEST_F(ConnectionTest, AnUnconfirmedCertificateIsShownAndNoLoginIsTried) {
    fs::create_directories(dir / "station");
    const std::string print = station_certificate(dir / "station.pem");
    Station station(dir / "station", "viewer", "vpass", 0, 0, (dir / "station.pem").string());
    ASSERT_TRUE(station.ready());
    auto test = [&](std::string password, std::string pin) {
        ForwardEndpoint endpoint{"127.0.0.1",         station.port(),          "viewer",
                                 std::move(password), ForwardTls::WhenOffered, std::move(pin)};
        return run_task(runtime, connection_test(std::move(endpoint)));
    };
    for (const char* password : {"vpass", "wrong"}) {
        auto shown = test(password, "");
        ASSERT_TRUE(shown) << shown.error().message;
        EXPECT_TRUE(shown->tls);
        EXPECT_TRUE(shown->unconfirmed);
        EXPECT_EQ(shown->fingerprint, print);
    }
    auto pinned = test("vpass", print);
    ASSERT_TRUE(pinned) << pinned.error().message;
    EXPECT_FALSE(pinned->unconfirmed);
    EXPECT_EQ(pinned->fingerprint, print);
    const std::string wrong = test("wrong", print).error().message;
    EXPECT_TRUE(wrong.starts_with("FTPログイン失敗: " + std::string(advice_for(KnownFailure::LoginRefused)) +
                                  "（530 "))
        << wrong;
}

TEST_F(ConnectionTest, WholeTestIsLimitedToFifteenSeconds) {
    FakeStation slow("slow", "4");  // every reply within the 5-second limit, all of them far beyond 15
    const auto start = std::chrono::steady_clock::now();
    auto result = run_task(runtime, connection_test(ForwardEndpoint{"127.0.0.1", slow.port(), "u", "p"}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "FTP接続テストがタイムアウトしました");
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 17s);
}

namespace {

// A name server that takes every query and never answers, put in place of the
// system's for this test process alone (its own mount namespace; needs root).
class BlackHoleResolver {
  public:
    BlackHoleResolver() {
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_not_ = "needs root for a mount namespace of its own";
            return;
        }
        socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(0x7f00004d);  // 127.0.0.77
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            why_not_ = "cannot listen on 127.0.0.77:53";
            return;
        }
        write_file(conf_.path() / "resolv.conf", "nameserver 127.0.0.77\noptions timeout:30 attempts:5\n");
        if (::mount((conf_.path() / "resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) !=
            0)
            why_not_ = "cannot put a resolv.conf in place";
    }
    ~BlackHoleResolver() {
        if (socket_ >= 0) ::close(socket_);
    }
    const std::string& why_not() const { return why_not_; }
    // Waits until a lookup that has not asked before sends its question, and
    // throws away every query there is. A lookup asks from a port of its own:
    // a late question of an earlier lookup (its second query, held up on a
    // busy machine) is not taken for the new one.
    bool asked_by_a_new_lookup(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{socket_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) != 1) return false;
            bool fresh = false;
            char buf[1024];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            while (::recvfrom(socket_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                              &size) > 0) {
                fresh |= ports_.insert(ntohs(from.sin_port)).second;
                size = sizeof from;
            }
            if (fresh) return true;
        }
    }

  private:
    TempDir conf_;
    int socket_ = -1;
    std::string why_not_;
    std::set<std::uint16_t> ports_;
};

}  // namespace

// The system resolver cannot be cancelled: its time limit and the stop must
// hold all the same, and lookups stuck in it must not pile up.
TEST(ResolveEndpoint, TheStopAndTheTimeLimitHoldWhateverTheResolverDoes) {
    BlackHoleResolver dns;
    if (!dns.why_not().empty()) GTEST_SKIP() << dns.why_not();
    rt::Runtime runtime(1, 2);
    auto resolve = [&](std::shared_ptr<ServiceControl> control) {
        return std::async(std::launch::async, [&runtime, control] {
            return run_task(runtime, resolve_endpoint("station.invalid", 21, control));
        });
    };
    const auto start = std::chrono::steady_clock::now();
    auto timed_out = resolve(std::make_shared<ServiceControl>());
    ASSERT_EQ(timed_out.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(timed_out.get().error().message, "アドレス解決がタイムアウトしました");
    EXPECT_GE(std::chrono::steady_clock::now() - start, kResolveTimeout);
    ASSERT_TRUE(dns.asked_by_a_new_lookup(0ms));  // its question is noted
    // Stopped while the resolver has the question.
    for (int i = 0; i < 3; ++i) {
        auto control = std::make_shared<ServiceControl>();
        auto stopped = resolve(control);
        ASSERT_TRUE(dns.asked_by_a_new_lookup(10s));
        control->stop();
        ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(stopped.get().error().message, kStoppedError);
    }
    // Four lookups are still stuck: the next is refused at once, not after
    // another time limit.
    const auto refused_at = std::chrono::steady_clock::now();
    auto refused = resolve(std::make_shared<ServiceControl>());
    ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(refused.get().error().message, "アドレス解決がタイムアウトしました");
    EXPECT_LT(std::chrono::steady_clock::now() - refused_at, kResolveTimeout / 2);
}

namespace {

// vsftpd and pure-ftpd as the station, started by tests/support/peer_station.sh.
class RealServers : public ForwardClient, public ::testing::WithParamInterface<const char*> {};

}  // namespace

TEST_P(RealServers, UploadCollisionAndResumeAgainstTheServer) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up the server's login needs root";
    const unsigned short port = free_port();
    const fs::path peers = fs::path(std::getenv("NORVELLE_BUILD_DIR")) / "peers";
    BackgroundProcess server({(support_dir() / "peer_station.sh").string(), GetParam(), std::to_string(port),
                              (dir / "station").string(), peers.string()},
                             std::chrono::seconds(120));
    ASSERT_TRUE(server.ready()) << GetParam() << " did not start";
    const std::string user = "norvellestation", password = "station-pass-7391";

    // A plain upload, verified by SIZE.
    const auto first = picture(1 << 20, 3);
    auto j = job(first);
    auto stored = send(j, port, user, password);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "IMG_0001.jpg");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001.jpg"), as_text(first));

    // Resumed after an interruption: the station already holds these bytes.
    ASSERT_TRUE(history->confirm(j.path, j.version, true));
    auto again = send(j, port, user, password);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(*again, "IMG_0001.jpg");

    // New content for the same wanted name: the next free number.
    const auto second = picture(1 << 20, 9);
    auto k = job(second);
    auto numbered = send(k, port, user, password);
    ASSERT_TRUE(numbered) << numbered.error().message;
    EXPECT_EQ(*numbered, "IMG_0001_1.jpg");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0001_1.jpg"), as_text(second));

    // A wrong password is a login failure (pure-ftpd may hold its 530 back past the time limit).
    auto refused = connect_and_login({local(port)}, ForwardEndpoint{"127.0.0.1", port, user, "wrong"},
                                     control, ForwardTimeouts{5s, 5s});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("FTPログイン失敗: ")) << refused.error().message;
}

INSTANTIATE_TEST_SUITE_P(Stations, RealServers, ::testing::Values("vsftpd", "pure-ftpd"),
                         [](const auto& info) {
                             return std::string(info.param) == "vsftpd" ? "vsftpd" : "pureftpd";
                         });

// FTPS towards the station as each setting asks: against a plain station,
// "when offered" falls back to FTP and "required" refuses before any login.
TEST_F(ForwardClient, TlsSettingMeetsAPlainStation) {
    Station station(dir / "station", "viewer", "vpass");
    struct Case {
        ForwardTls tls;
        bool sent;
    };
    for (const Case c : {Case{ForwardTls::Off, true}, Case{ForwardTls::WhenOffered, true},
                         Case{ForwardTls::Required, false}}) {
        SCOPED_TRACE(std::string(to_text(c.tls)));
        std::string seen;
        auto stored = send_tls(job(picture(4096, 5)), station.port(), c.tls, "", &seen, "viewer", "vpass");
        EXPECT_EQ(stored.has_value(), c.sent) << (stored ? *stored : stored.error().message);
        if (!c.sent)
            EXPECT_TRUE(stored.error().message.starts_with("転送先は FTPS に対応していません"))
                << stored.error().message;
        EXPECT_EQ(seen, "");
    }
}

// A pinned certificate says the station speaks TLS: a plain server answering
// at its address gets neither the login nor the picture, whatever the setting.
TEST_F(ForwardClient, APinnedStationThatNoLongerOffersTlsGetsNoLogin) {
    const fs::path commands = dir / "commands.txt";
    FakeStation plain("record", commands.string());
    const std::string pin = station_certificate(dir / "station.pem");
    for (const ForwardTls tls : {ForwardTls::Off, ForwardTls::WhenOffered, ForwardTls::Required}) {
        SCOPED_TRACE(std::string(to_text(tls)));
        auto stored = send_tls(job(picture(4096, 5)), plain.port(), tls, pin, nullptr, "viewer", "vpass");
        ASSERT_FALSE(stored);
        EXPECT_EQ(
            stored.error().message,
            "転送先が FTPS に応じません（502 not here）。この転送先の証明書は登録済みのため、暗号化なしでは"
            "送りません。転送先を入れ替えた場合は、登録を解除してから接続テストをしてください");
    }
    EXPECT_EQ(recorded(commands), (std::vector<std::string>(3, "AUTH TLS")));
}

// No certificate is trusted without the user: a TLS station whose certificate
// nobody confirmed gets no login, and the certificate it showed comes back
// for the user to compare. Once it is pinned the same station takes pictures.
TEST_F(ForwardClient, AnUnconfirmedCertificateGetsNoLoginUntilItIsPinned) {
    const std::string print = station_certificate(dir / "station.pem");
    Station station(dir / "station", "viewer", "vpass", 0, 0, (dir / "station.pem").string());
    ASSERT_TRUE(station.ready());
    for (const ForwardTls tls : {ForwardTls::WhenOffered, ForwardTls::Required}) {
        SCOPED_TRACE(std::string(to_text(tls)));
        ForwardEndpoint endpoint{"127.0.0.1", station.port(), "viewer", "vpass", tls};
        std::string unconfirmed;
        auto refused =
            connect_and_login({local(station.port())}, endpoint, control, kForwardingTimeouts, &unconfirmed);
        control.close_sockets();
        ASSERT_FALSE(refused);
        EXPECT_EQ(
            refused.error().message,
            "転送先の証明書がまだ確認されていません。「接続確認」で転送先の証明書を確かめて登録してください");
        EXPECT_EQ(unconfirmed, print);
        std::string seen;
        auto stored = send_tls(job(picture(4096, 5)), station.port(), tls, "", &seen, "viewer", "vpass");
        ASSERT_FALSE(stored);
        EXPECT_EQ(seen, "");
        EXPECT_TRUE(fs::is_empty(dir / "station"));
    }
    std::string seen;
    auto stored = send_tls(job(picture(4096, 5)), station.port(), ForwardTls::WhenOffered, print, &seen,
                           "viewer", "vpass");
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(seen, print);
    EXPECT_EQ(read_file(dir / "station" / *stored), as_text(picture(4096, 5)));
}

namespace {

// vsftpd and pure-ftpd requiring FTPS on logins and data (vsftpd also the
// resumption of the control connection's session on data connections).
class RealTlsServers : public ForwardClient, public ::testing::WithParamInterface<const char*> {
  protected:
    // A station certificate with its key in one file, as both servers take it.
    std::string certificate_file(const std::string& name) {
        auto identity = norvelle::tls::make_self_signed("localhost", {}, {"127.0.0.1"}, 30);
        EXPECT_TRUE(identity);
        const fs::path file = dir / (name + ".pem");
        write_file(file, identity->key_pem + identity->certificate_pem);
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        return *norvelle::tls::fingerprint(identity->certificate_pem);
    }
    std::unique_ptr<BackgroundProcess> start(unsigned short port, const std::string& certificate) {
        const fs::path peers = fs::path(std::getenv("NORVELLE_BUILD_DIR")) / "peers";
        return std::make_unique<BackgroundProcess>(
            std::vector<std::string>{(support_dir() / "peer_station.sh").string(), GetParam(),
                                     std::to_string(port), (dir / "station").string(), peers.string(),
                                     (dir / (certificate + ".pem")).string()},
            std::chrono::seconds(120));
    }
};

}  // namespace

TEST_P(RealTlsServers, ForwardsOverFtpsAndRefusesAChangedCertificate) {
    if (::geteuid() != 0) GTEST_SKIP() << "setting up the server's login needs root";
    const std::string user = "norvellestation", password = "station-pass-7391";
    const std::string first = certificate_file("first"), second = certificate_file("second");
    const unsigned short port = free_port();
    auto server = start(port, "first");
    ASSERT_TRUE(server->ready()) << GetParam() << " did not start";

    // Before the user confirmed the certificate nothing goes out; with it
    // pinned the bytes arrive whole.
    const auto bytes = picture(3 << 20, 4);
    std::string seen, unconfirmed;
    auto unpinned = connect_and_login(
        {local(port)}, ForwardEndpoint{"127.0.0.1", port, user, password, ForwardTls::Required}, control,
        kForwardingTimeouts, &unconfirmed);
    control.close_sockets();
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unconfirmed, first);
    auto stored = send_tls(job(bytes), port, ForwardTls::Required, first, &seen, user, password);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(seen, first);
    EXPECT_TRUE(read_file(dir / "station" / *stored) == as_text(bytes));
    // Pinned, the same station goes on taking pictures ("when offered" uses FTPS too).
    auto again = send_tls(job(picture(1000, 6), "IMG_0002.jpg"), port, ForwardTls::WhenOffered, first, &seen,
                          user, password);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(read_file(dir / "station" / "IMG_0002.jpg").size(), 1000u);

    // The station comes back with another certificate: refused, nothing sent.
    server.reset();
    server = start(port, "second");
    ASSERT_TRUE(server->ready()) << GetParam() << " did not start again";
    auto refused = send_tls(job(picture(1000, 7), "IMG_0003.jpg"), port, ForwardTls::WhenOffered, first,
                            &seen, user, password);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "転送先の証明書が登録済みのものと違います（登録済み: " + first + "、今回: " + second +
                  "）。転送先を入れ替えた場合は、登録を解除してから接続テストをしてください");
    EXPECT_FALSE(fs::exists(dir / "station" / "IMG_0003.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Stations, RealTlsServers, ::testing::Values("vsftpd", "pure-ftpd"),
                         [](const auto& info) {
                             return std::string(info.param) == "vsftpd" ? "vsftpd" : "pureftpd";
                         });

namespace {

// A job that sends its received file, written here with `content`.
ForwardJob file_job(TransferHistory& history, const fs::path& path, const std::string& content) {
    write_file(path, content);
    const FileVersion v{content.size(), 1, 0, fnv1a(content.data(), content.size())};
    EXPECT_TRUE(history.confirm(path, v, true));
    return ForwardJob{path.filename().string(), "IMG_0002.jpg", path, nullptr, v};
}

}  // namespace

TEST_F(ForwardClient, AJobThatSendsItsFileIsReadInChunksAndResumedByComparingWithIt) {
    Station station(dir / "station");
    const std::string content = as_text(picture((3 << 20) + 5, 9));  // more than three chunks
    const auto j = file_job(*history, dir / "received" / "IMG_0002.JPG", content);
    auto stored = send(j, station.port());
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "IMG_0002.jpg");
    EXPECT_EQ(read_file(dir / "station" / "IMG_0002.jpg"), content);
    EXPECT_TRUE(record_of(j).processed);

    // Stopped before the mark: the station's copy is compared with the file,
    // byte for byte, and kept when it is the same; one that differs only in
    // its last byte is not, and the job goes to the next name.
    const EndpointId id{"127.0.0.1", station.port(), ""};
    struct Case {
        const char* what;
        std::string at_station;
        std::string sent_as;
    } cases[] = {
        {"the same bytes", content, "IMG_0002.jpg"},
        {"the last byte differs", content.substr(0, content.size() - 1) + "!", "IMG_0002_1.jpg"},
    };
    for (const auto& c : cases) {
        for (const auto& e : fs::directory_iterator(dir / "station")) fs::remove(e.path());
        const fs::path again = dir / "received" / (std::string("again ") + c.what + ".JPG");
        const auto resumed = file_job(*history, again, content);
        ASSERT_TRUE(history->reserve(again, resumed.version.size, resumed.version.hash,
                                     Reservation{id, "IMG_0002.jpg"}));
        write_file(dir / "station" / "IMG_0002.jpg", c.at_station);
        auto sent = send(resumed, station.port());
        ASSERT_TRUE(sent) << c.what << ": " << sent.error().message;
        EXPECT_EQ(*sent, c.sent_as) << c.what;
        EXPECT_EQ(read_file(dir / "station" / c.sent_as), content) << c.what;
        EXPECT_TRUE(record_of(resumed).processed) << c.what;
    }
}

// The received file is no longer the job's version when it is sent: the
// attempt fails and says why, the job is not marked, and the station keeps
// nothing of what was sent.
TEST_F(ForwardClient, AJobWhoseFileIsNoLongerItsVersionIsNotSent) {
    Station station(dir / "station");
    const std::string content = as_text(picture((2 << 20) + 100, 3));
    const std::string changed =
        "転送元ファイルが受信したときの内容から変わったため、この内容は転送しません（新しい内容は改めて転送し"
        "ます）";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        std::string message;
    } cases[] = {
        {"other bytes, the same size",
         [&](const fs::path& p) { write_file(p, content.substr(0, content.size() - 1) + "#"); }, changed},
        {"longer", [&](const fs::path& p) { write_file(p, content + "more"); }, changed},
        {"shorter", [&](const fs::path& p) { write_file(p, content.substr(0, 1000)); }, changed},
        {"removed", [&](const fs::path& p) { fs::remove(p); }, "転送元ファイルを開けません: "},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "received" / (std::string(c.what) + ".JPG");
        const auto j = file_job(*history, path, content);
        c.change(path);
        auto sent = send(j, station.port());
        ASSERT_FALSE(sent) << c.what;
        EXPECT_TRUE(sent.error().message.starts_with(c.message)) << c.what << ": " << sent.error().message;
        EXPECT_FALSE(record_of(j).processed) << c.what;
        EXPECT_FALSE(fs::exists(dir / "station" / "IMG_0002.jpg")) << c.what;
        EXPECT_EQ(control.registered_count(), 0u) << c.what;
    }
}
