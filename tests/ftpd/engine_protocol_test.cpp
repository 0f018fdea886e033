// The engine over its own FilesystemStorage, driven through a raw control
// connection: the replies and safeguards a real client cannot easily provoke.
#include <sys/stat.h>

#include <limits>
#include <set>
#include <thread>

#include "ftp_test_support.hpp"

using namespace ftptest;
using ftpd::EventKind;

namespace {

// PASV, STOR name, the bytes, end of data; returns the final reply. The data
// connection comes from `source`, as the control connection does.
Reply store(RawClient& c, const std::string& name, const std::string& data, const std::string& verb = "STOR",
            const char* source = "127.0.0.1") {
    int d = c.pasv_connect(source);
    if (d < 0) return {};
    Reply r = c.command(verb + " " + name);
    if (r.code != 150) {
        ::close(d);
        return r;
    }
    send(d, data.data(), data.size(), MSG_NOSIGNAL);
    ::close(d);
    return c.read_reply();
}

// PASV, a data command, everything on the data connection.
std::string fetch(RawClient& c, const std::string& command, Reply* final_reply = nullptr) {
    int d = c.pasv_connect();
    if (d < 0) return {};
    Reply r = c.command(command);
    std::string data;
    if (r.code == 150) {
        data = RawClient::read_all(d);
        r = c.read_reply();
    }
    ::close(d);
    if (final_reply) *final_reply = r;
    return data;
}

}  // namespace

TEST(FtpdSession, GreetsAndChecksEveryCommandAgainstTheTableBeforeLogin) {
    Engine engine(Engine::defaults(), "cam", "secret");
    RawClient c(engine.port());
    Reply greeting = c.read_reply();
    EXPECT_EQ(greeting.code, 220);
    EXPECT_EQ(greeting.text, "220 Norvelle FTP Server Ready");

    struct Case {
        std::string line;
        int code;
    };
    const Case before_login[] = {
        {"PWD", 530},  {"LIST", 530}, {"STOR x", 530},       {"CWD /", 530},
        {"PASV", 530}, {"XYZZ", 500}, {"FEAT", 211},         {"SYST", 215},
        {"NOOP", 200}, {"HELP", 214}, {"OPTS UTF8 ON", 200}, {"PASS x", 503},  // no USER yet
    };
    for (const auto& k : before_login) EXPECT_EQ(c.command(k.line).code, k.code) << k.line;

    EXPECT_EQ(c.command("USER cam").code, 331);
    Reply refused = c.command("PASS wrong");
    EXPECT_EQ(refused.text, "530 Authentication failed");
    EXPECT_EQ(c.command("USER CAM").code, 331);  // names are compared as sent
    EXPECT_EQ(c.command("PASS secret").code, 530);
    EXPECT_EQ(c.command("PWD").code, 530);
    EXPECT_EQ(c.command("USER cam").code, 331);
    EXPECT_EQ(c.command("PASS secret").code, 230);

    const Case after_login[] = {
        {"PWD", 257},
        {"PWD extra", 501},
        {"CWD", 501},
        {"TYPE I", 200},
        {"TYPE A", 200},
        {"TYPE E", 504},
        {"MODE S", 200},
        {"MODE B", 504},
        {"STRU F", 200},
        {"STRU R", 504},
        {"ALLO 1000", 200},
        {"ABOR", 225},
        {"REST x", 501},
        {"RNTO b", 503},
        {"SIZE /none", 550},
        {"MKD /d\"q", 257},
        {"STAT", 211},
        {"MLST /", 250},
        {"MKD /写真", 257},
        {"CWD /写真", 250},
        {"MKD /bad\xff", 501},  // paths are UTF-8
        // A control character in a name is refused before the disk is touched.
        {"MKD /bad\rname", 553},
        {"STOR 0_evil\r.jpg", 553},
        {std::string("MKD /nul\0name", 13), 500},  // a NUL is refused with the whole line
        {"RNFR x\x1B[2J", 553},
        {"DELE x\x7F", 553},
        {"CWD /tab\there", 553},
        // The checks of the command table come in a fixed order: a rename
        // target needs its source before its path is looked at, and a path is
        // checked before the data connection.
        {"RNTO /bad\xff", 503},
        {"RETR /none", 425},
        {"STOR x", 425},
        {"APPE x", 425},
        {"LIST -la", 425},
        {"NLST", 425},
        {"MLSD", 425},
        {"LIST /bad\xff", 501},
        {"RETR /bad\xff", 501},
        {"STAT /bad\xff", 501},
    };
    for (const auto& k : after_login) EXPECT_EQ(c.command(k.line).code, k.code) << k.line;
    EXPECT_EQ(c.command("PWD").text, "257 \"/写真\" is the current directory");
    EXPECT_TRUE(fs::is_directory(engine.root() / "写真"));
    EXPECT_TRUE(fs::is_directory(engine.root() / "d\"q"));
    EXPECT_FALSE(fs::exists(engine.root() / "bad\rname"));
    EXPECT_FALSE(fs::exists(engine.root() / "nul"));
    EXPECT_EQ(c.command("QUIT").code, 221);
}

TEST(FtpdSession, AcceptsAnyLoginWhenTheAuthenticatorNeedsNoPassword) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    EXPECT_EQ(c.command("USER anyone").code, 230);  // in without PASS
    EXPECT_EQ(c.command("PWD").code, 257);
}

TEST(FtpdSession, RnfrHoldsOnlyForTheCommandRightAfterIt) {
    Engine engine;
    write_file(engine.root() / "a.jpg", "a");
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    struct Step {
        const char* line;
        int code;
    };
    const Step steps[] = {
        {"RNFR a.jpg", 350}, {"NOOP", 200},          {"RNTO b.jpg", 503},  // another command in between
        {"RNFR a.jpg", 350}, {"RNTO /bad\xff", 501}, {"RNTO b.jpg", 503},  // a refused target ends it too
        {"RNFR a.jpg", 350}, {"RNFR none.jpg", 550}, {"RNTO b.jpg", 250},  // a failed RNFR keeps the source
        {"RNTO c.jpg", 503},                                               // one rename per RNFR
    };
    for (const auto& k : steps) EXPECT_EQ(c.command(k.line).code, k.code) << k.line;
    EXPECT_TRUE(fs::exists(engine.root() / "b.jpg"));
    EXPECT_FALSE(fs::exists(engine.root() / "a.jpg"));
}

TEST(FtpdSession, ClosesAnIdleControlConnection) {
    auto options = Engine::defaults();
    options.idle_timeout = 300ms;
    Engine engine(options);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = c.read_reply();
    EXPECT_EQ(r.code, 421) << r.text;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(c.read_reply().code, 0);  // closed
}

// A connection that has not logged in by the login limit is closed with 421,
// whatever it does meanwhile; one that logged in is left to the idle limit.
TEST(FtpdSession, AConnectionNotLoggedInByTheLoginLimitIsClosed) {
    auto options = Engine::defaults();
    options.login_timeout = 1s;
    options.idle_timeout = 3s;
    Engine engine(options, "cam", "pw");
    enum class Does { Nothing, Noops, HalfALine, UserOnly, LogsIn };
    struct Case {
        const char* name;
        Does does;
        const char* farewell;
    };
    const Case cases[] = {
        {"keeps silent", Does::Nothing, "421 Login time limit reached"},
        {"sends NOOP after NOOP", Does::Noops, "421 Login time limit reached"},
        {"leaves a line unfinished", Does::HalfALine, "421 Login time limit reached"},
        {"gives a user name only", Does::UserOnly, "421 Login time limit reached"},
        {"logs in", Does::LogsIn, "421 Idle timeout"},
    };
    for (const auto& c : cases) {
        RawClient client(engine.port());
        ASSERT_EQ(client.read_reply().code, 220) << c.name;
        Reply last;
        switch (c.does) {
            case Does::Nothing:
                last = client.read_reply();
                break;
            case Does::Noops: {
                const auto until = std::chrono::steady_clock::now() + 10s;
                do last = client.command("NOOP");
                while (last.code == 200 && std::chrono::steady_clock::now() < until);
                break;
            }
            case Does::HalfALine:
                client.send_raw("USER ca");
                last = client.read_reply();
                break;
            case Does::UserOnly:
                EXPECT_EQ(client.command("USER cam").code, 331);
                last = client.read_reply();
                break;
            case Does::LogsIn:
                client.login();
                last = client.read_reply();
                break;
        }
        EXPECT_EQ(last.text.rfind(c.farewell, 0), 0u) << c.name << ": " << last.text;
        EXPECT_EQ(client.read_reply().code, 0) << c.name << ": not closed";
    }
    EXPECT_TRUE(engine.wait_for_connections(0));
}

TEST(FtpdSession, RefusesAnOverLongCommandLineAndEndsTheSession) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    c.send_raw("NOOP " + std::string(64 * 1024, 'A'));  // no end of line at all
    Reply r = c.read_reply();
    EXPECT_EQ(r.code, 500) << r.text;
    EXPECT_EQ(c.read_reply().code, 0);
    // The server is unharmed.
    RawClient d(engine.port());
    EXPECT_EQ(d.read_reply().code, 220);
}

TEST(FtpdSession, RefusesConnectionsBeyondTheLimitWith421) {
    auto options = Engine::defaults();
    options.max_connections = 2;
    options.connections_kept_for_uploaders = 0;
    Engine engine(options);
    RawClient a(engine.port()), b(engine.port());
    EXPECT_EQ(a.read_reply().code, 220);
    EXPECT_EQ(b.read_reply().code, 220);
    RawClient c(engine.port());
    EXPECT_EQ(c.read_reply().code, 421);
}

// Addresses that completed no upload in this run (however many, and within
// their own shares) take at most the connections that the kept ones leave: a
// crowd that never logs in cannot lock out a camera that uploaded, while the
// connection limit still holds for everyone.
TEST(FtpdSession, ConnectionsAreKeptForAddressesThatUploaded) {
    auto options = Engine::defaults();
    options.max_connections = 6;
    options.connections_kept_for_uploaders = 2;
    Engine engine(options, "cam", "pw");
    const char* camera = "127.0.0.5";
    {
        RawClient c(engine.port(), camera);
        ASSERT_EQ(c.read_reply().code, 220);
        c.login("cam", "pw");
        EXPECT_EQ(store(c, "a.jpg", "picture", "STOR", camera).code, 226);
    }
    ASSERT_TRUE(engine.wait_for_connections(0));

    // A camera logged in that has not uploaded yet is a newcomer like the crowd.
    RawClient first_timer(engine.port(), "127.0.0.3");
    ASSERT_EQ(first_timer.read_reply().code, 220);
    first_timer.login("cam", "pw");
    std::vector<std::unique_ptr<RawClient>> crowd;
    std::vector<int> codes;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.4", "127.0.0.4"}) {
        crowd.push_back(std::make_unique<RawClient>(engine.port(), from));
        codes.push_back(crowd.back()->read_reply().code);
    }
    EXPECT_EQ(codes, (std::vector<int>{220, 220, 220, 421, 421}));

    std::vector<std::unique_ptr<RawClient>> kept;
    for (int i = 0; i < 2; ++i) {
        kept.push_back(std::make_unique<RawClient>(engine.port(), camera));
        ASSERT_EQ(kept.back()->read_reply().code, 220) << i;
    }
    kept.front()->login("cam", "pw");
    EXPECT_EQ(store(*kept.front(), "b.jpg", "picture", "STOR", camera).code, 226);
    RawClient beyond(engine.port(), camera);
    EXPECT_EQ(beyond.read_reply().code, 421);
}

TEST(FtpdDataConnection, PassivePortsComeFromTheConfiguredRange) {
    auto options = Engine::defaults();
    options.passive_port_min = 47100;
    options.passive_port_max = 47104;
    Engine engine(options);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    for (int i = 0; i < 8; ++i) {
        std::uint16_t port = 0;
        int d = c.pasv_connect("127.0.0.1", &port);
        ASSERT_GE(d, 0);
        EXPECT_GE(port, 47100);
        EXPECT_LE(port, 47104);
        ::close(d);
        Reply e = c.command("EPSV");
        EXPECT_EQ(e.code, 229);
        const auto bar = e.text.find("|||");
        const int eport = std::stoi(e.text.substr(bar + 3));
        EXPECT_GE(eport, 47100);
        EXPECT_LE(eport, 47104);
    }
}

TEST(FtpdDataConnection, PassiveConnectionFromAnotherAddressIsTurnedAway) {
    Engine engine;
    write_file(engine.root() / "visible.txt", "x");
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    std::uint16_t port = 0;
    // The foreign party connects first, from a second loopback address.
    int foreign = c.pasv_connect("127.0.0.2", &port);
    ASSERT_GE(foreign, 0);
    c.send_raw("NLST\r\n");
    // It gets nothing and is closed, while the transfer still waits for the client.
    RawClient::set_timeout(foreign, 3s);
    EXPECT_EQ(RawClient::read_all(foreign), "");
    ::close(foreign);
    int own = RawClient::connect_to(port);
    ASSERT_GE(own, 0);
    EXPECT_EQ(c.read_reply().code, 150);
    EXPECT_EQ(RawClient::read_all(own), "visible.txt\r\n");
    EXPECT_EQ(c.read_reply().code, 226);
    ::close(own);
}

TEST(FtpdDataConnection, ADataConnectionThatNeverArrivesTimesOut) {
    auto options = Engine::defaults();
    options.data_connection_wait = 300ms;
    Engine engine(options);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    EXPECT_EQ(c.command("PASV").code, 227);
    EXPECT_EQ(c.command("STOR never.bin").code, 425);
    EXPECT_EQ(c.command("NOOP").code, 200);
}

TEST(FtpdDataConnection, AnUploadTricklingInSmallPiecesIsNotTakenForSilence) {
    // While the reader has the socket it is woken only once much more than
    // these pieces has arrived; it must still take each piece in time, or the
    // transfer's time limit ends an upload that never stopped sending.
    auto options = Engine::defaults();
    options.data_connection_wait = 600ms;
    Engine engine(options);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    int d = c.pasv_connect();
    ASSERT_GE(d, 0);
    ASSERT_EQ(c.command("STOR slow.jpg").code, 150);
    const std::string piece = random_bytes(2000);
    std::string sent;
    for (int i = 0; i < 8; ++i) {  // 1.6 s in all, well beyond the idle limit
        ASSERT_EQ(send(d, piece.data(), piece.size(), MSG_NOSIGNAL), (ssize_t)piece.size());
        sent += piece;
        std::this_thread::sleep_for(200ms);
    }
    ::close(d);
    EXPECT_EQ(c.read_reply().code, 226);
    EXPECT_EQ(read_file(engine.root() / "slow.jpg"), sent);
}

// A transfer whose peer goes silent holds its session only for the data
// connection's time limit, then ends with 426; the session goes on.
TEST(FtpdDataConnection, ATransferThatStallsIsCutAfterTheDataTimeLimit) {
    auto options = Engine::defaults();
    options.data_connection_wait = 300ms;
    Engine engine(options);
    write_file(engine.root() / "big.jpg", std::string(64 << 20, 'b'));
    struct Case {
        const char* line;
        const char* sent;  // what the client sends before it falls silent
    };
    const Case cases[] = {{"STOR silent.jpg", ""}, {"STOR stalled.jpg", "first bytes"}, {"RETR big.jpg", ""}};
    for (const auto& k : cases) {
        RawClient c(engine.port());
        c.read_reply();
        c.login();
        int d = c.pasv_connect();
        ASSERT_GE(d, 0);
        ASSERT_EQ(c.command(k.line).code, 150) << k.line;
        send(d, k.sent, std::strlen(k.sent), MSG_NOSIGNAL);
        // A download's reader reads nothing: the server's writes stall once the buffers are full.
        EXPECT_EQ(c.read_reply().code, 426) << k.line;
        EXPECT_EQ(c.command("NOOP").code, 200) << k.line;
        ::close(d);
    }
    EXPECT_EQ(read_file(engine.root() / "stalled.jpg"), "first bytes");
}

TEST(FtpdDataConnection, TheServerClosesEachUploadsDataConnection) {
    // An upload's reader takes the data socket out of the event loop between
    // its waits, and the session closes it by hand when the upload ends. Clients stop at
    // the 226, so a leak would go unseen until the program ran out of
    // descriptors, thousands of pictures later.
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    const auto open_descriptors = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                             std::filesystem::directory_iterator{});
    };
    const auto before = open_descriptors();
    const std::string data = random_bytes(3000);
    for (int i = 0; i < 40; ++i) {
        int d = c.pasv_connect();
        ASSERT_GE(d, 0);
        ASSERT_EQ(c.command("STOR f" + std::to_string(i) + ".jpg").code, 150);
        ASSERT_EQ(send(d, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
        ::shutdown(d, SHUT_WR);
        EXPECT_EQ(c.read_reply().code, 226);
        RawClient::set_timeout(d, 5s);
        char byte;
        ASSERT_EQ(::recv(d, &byte, 1, 0), 0) << "upload " << i << ": the server kept its end open";
        ::close(d);
    }
    EXPECT_LT(open_descriptors() - before, 10);
}

TEST(FtpdDataConnection, ActiveModeGoesOnlyToTheClientItselfOnAnUnprivilegedPort) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    struct Case {
        const char* line;
        int code;
    };
    const Case cases[] = {
        {"PORT 127,0,0,2,200,10", 501},    // another address: no bounce
        {"PORT 10,1,2,3,200,10", 501},     //
        {"PORT 127,0,0,1,0,80", 501},      // privileged port
        {"PORT 127,0,0,1,300,1", 501},     // malformed
        {"EPRT |1|127.0.0.2|5000|", 501},  //
        {"EPRT |2|::1|5000|", 501},        // not the client's address either
        {"EPRT |3|127.0.0.1|5000|", 522},  // unknown protocol
        {"PORT 127,0,0,1,200,10", 200},    //
        {"EPRT |1|127.0.0.1|5000|", 200},  //
    };
    for (const auto& k : cases) EXPECT_EQ(c.command(k.line).code, k.code) << k.line;

    // A real active-mode listing to a listener of ours.
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(l, 1);
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const unsigned p = ntohs(a.sin_port);
    EXPECT_EQ(c.command("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256)).code,
              200);
    write_file(engine.root() / "a.txt", "1");
    c.send_raw("NLST\r\n");
    int d = ::accept(l, nullptr, nullptr);
    ASSERT_GE(d, 0);
    RawClient::set_timeout(d, 5s);
    EXPECT_EQ(c.read_reply().code, 150);
    EXPECT_EQ(RawClient::read_all(d), "a.txt\r\n");
    EXPECT_EQ(c.read_reply().code, 226);
    ::close(d);
    ::close(l);
}

TEST(FtpdStorage, PathsThatWouldLeaveTheRootFailAndTouchNothingOutside) {
    Engine engine;
    write_file(engine.outside() / "secret.txt", "secret");
    write_file(engine.root() / "inside.txt", "inside");
    fs::create_directory_symlink(engine.outside(), engine.root() / "link");
    fs::create_symlink(engine.outside() / "secret.txt", engine.root() / "pw");
    fs::create_directory_symlink("/etc", engine.root() / "abs");
    fs::create_directory_symlink("../outside", engine.root() / "rel");
    RawClient c(engine.port());
    c.read_reply();
    c.login();

    // Paths that lead outside through "..", an absolute path or a link.
    const std::string escapes[] = {
        "../outside/secret.txt", "/../../outside/secret.txt", "link/secret.txt", "abs/passwd",
        "rel/secret.txt",        "link/../link/secret.txt",
    };
    for (const auto& p : escapes) {
        Reply r;
        EXPECT_EQ(fetch(c, "RETR " + p, &r), "") << p;
        EXPECT_EQ(r.code / 100, 5) << p << ": " << r.text;
        EXPECT_EQ(c.command("SIZE " + p).code, 550) << p;
        EXPECT_EQ(c.command("DELE " + p).code, 550) << p;
        EXPECT_EQ(c.command("MKD " + p + "-dir").code, 550) << p;
        EXPECT_EQ(store(c, p + ".new", "data").code / 100, 5) << p;
        EXPECT_EQ(c.command("RNFR inside.txt").code, 350);
        EXPECT_EQ(c.command("RNTO " + p + ".moved").code, 550) << p;
    }
    // A file link pointing outside can be neither read nor written through.
    Reply r;
    EXPECT_EQ(fetch(c, "RETR pw", &r), "");
    EXPECT_EQ(r.code, 550);
    EXPECT_EQ(store(c, "pw", "overwritten").code, 550);
    EXPECT_EQ(store(c, "pw", "appended", "APPE").code, 550);
    EXPECT_EQ(c.command("CWD link").code, 550);
    EXPECT_EQ(c.command("CWD abs").code, 550);
    EXPECT_EQ(fetch(c, "NLST link").find("secret"), std::string::npos);

    // Outside the root nothing changed; inside, the links themselves are still there.
    std::set<std::string> outside;
    for (auto& e : fs::directory_iterator(engine.outside())) outside.insert(e.path().filename().string());
    EXPECT_EQ(outside, std::set<std::string>{"secret.txt"});
    EXPECT_EQ(read_file(engine.outside() / "secret.txt"), "secret");
    EXPECT_EQ(read_file(engine.root() / "inside.txt"), "inside");
    EXPECT_TRUE(fs::is_symlink(engine.root() / "pw"));

    // ".." at the top stays at the top.
    EXPECT_EQ(c.command("CWD ../../..").code, 250);
    EXPECT_EQ(c.command("PWD").text, "257 \"/\" is the current directory");
    EXPECT_EQ(fetch(c, "RETR ../inside.txt"), "inside");
}

TEST(FtpdStorage, UploadsReplaceResumeAndAppendAsAsked) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    const auto file = engine.root() / "f.bin";
    EXPECT_EQ(store(c, "f.bin", std::string(100, 'a')).code, 226);
    EXPECT_EQ(store(c, "f.bin", "0123456789").code, 226);
    EXPECT_EQ(read_file(file), "0123456789");  // STOR without REST replaces

    EXPECT_EQ(c.command("REST 11").code, 350);
    EXPECT_EQ(store(c, "f.bin", "x").code, 554);  // beyond the end
    EXPECT_EQ(read_file(file), "0123456789");

    EXPECT_EQ(c.command("REST 10").code, 350);
    EXPECT_EQ(store(c, "f.bin", "ABC").code, 226);  // resume at the end
    EXPECT_EQ(read_file(file), "0123456789ABC");

    EXPECT_EQ(store(c, "f.bin", "++", "APPE").code, 226);
    EXPECT_EQ(read_file(file), "0123456789ABC++");

    EXPECT_EQ(c.command("REST 5").code, 350);
    EXPECT_EQ(fetch(c, "RETR f.bin"), "56789ABC++");
    EXPECT_EQ(fetch(c, "RETR f.bin"), "0123456789ABC++");  // REST holds for one command only

    EXPECT_EQ(store(c, "empty.bin", "").code, 226);
    EXPECT_TRUE(fs::exists(engine.root() / "empty.bin"));
    EXPECT_EQ(store(c, "nodir/x.bin", "x").code, 550);
}

TEST(FtpdEvents, ListenerGetsFullPathsResolvedAgainstTheCurrentDirectory) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    EXPECT_EQ(c.command("MKD DCIM").code, 257);
    EXPECT_EQ(c.command("CWD DCIM").code, 250);
    EXPECT_EQ(c.command("MKD 100").code, 257);
    EXPECT_EQ(c.command("CWD 100").code, 250);
    EXPECT_EQ(store(c, "IMG_0001.JPG", "jpeg").code, 226);
    EXPECT_EQ(c.command("RNFR IMG_0001.JPG").code, 350);
    EXPECT_EQ(c.command("RNTO ../IMG_0002.JPG").code, 250);
    EXPECT_EQ(c.command("CDUP").code, 250);
    EXPECT_EQ(store(c, "./sub/../IMG_0003.JPG", "j").code, 226);

    auto events = engine.listener().snapshot();
    ASSERT_EQ(engine.listener().paths(EventKind::UploadCompleted),
              (std::vector<std::string>{"/DCIM/100/IMG_0001.JPG", "/DCIM/IMG_0003.JPG"}));
    ASSERT_EQ(engine.listener().paths(EventKind::RenameCompleted),
              std::vector<std::string>{"/DCIM/IMG_0002.JPG"});
    for (auto& e : events)
        if (e.kind == EventKind::UploadCompleted && e.path == "/DCIM/100/IMG_0001.JPG") {
            EXPECT_EQ(e.bytes, 4u);
        }
    EXPECT_TRUE(fs::exists(engine.root() / "DCIM" / "IMG_0002.JPG"));
}

// An upload or a rename the listener cannot take is answered 451 and
// reported once as not recorded, so the camera's user hears of it.
TEST(FtpdEvents, AnUploadOrRenameTheListenerRefusesIsReportedAsNotRecorded) {
    Engine engine;
    engine.listener().refuse = true;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    EXPECT_EQ(store(c, "a.jpg", "abc").code, 451);
    EXPECT_EQ(c.command("RNFR a.jpg").code, 350);
    EXPECT_EQ(c.command("RNTO b.jpg").code, 451);
    using ftpd::PeerProblemKind;
    EXPECT_EQ(engine.listener().problems_seen(),
              (std::vector<PeerProblemKind>{PeerProblemKind::NotRecorded, PeerProblemKind::NotRecorded}));
}

TEST(FtpdEvents, TheClientHearsOfAnUploadOnlyAfterTheListenerHasIt) {
    Engine engine;
    engine.listener().delay = 400ms;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    EXPECT_EQ(store(c, "a.jpg", "abc").code, 226);
    EXPECT_EQ(engine.listener().paths(EventKind::UploadCompleted), std::vector<std::string>{"/a.jpg"});
}

TEST(FtpdEvents, TwoConnectionsOfOneRunSeeEachOthersFiles) {
    Engine engine;
    RawClient a(engine.port()), b(engine.port());
    a.read_reply();
    b.read_reply();
    a.login();
    b.login();
    EXPECT_EQ(store(a, "from_a.jpg", "a").code, 226);
    EXPECT_EQ(fetch(b, "NLST"), "from_a.jpg\r\n");
    EXPECT_EQ(b.command("DELE from_a.jpg").code, 250);
    EXPECT_EQ(fetch(a, "NLST"), "");
}

TEST(FtpdShutdown, AnUploadStillOpenAfterTheGracePeriodIsCutAndKeepsItsPart) {
    // The engine's own storage does not watch the stop: the upload runs on
    // through the grace period and is then cut. The cut session sends no
    // reply for the transfer, only the farewell.
    auto options = Engine::defaults();
    options.grace_period = 500ms;
    Engine engine(options);
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    int d = c.pasv_connect();
    ASSERT_GE(d, 0);
    EXPECT_EQ(c.command("STOR big.raw").code, 150);
    const std::string chunk = random_bytes(1 << 20);
    ASSERT_EQ(send(d, chunk.data(), chunk.size(), MSG_NOSIGNAL), (ssize_t)chunk.size());
    for (int i = 0;
         i < 100 && (!fs::exists(engine.root() / "big.raw") || fs::file_size(engine.root() / "big.raw") == 0);
         ++i)
        std::this_thread::sleep_for(20ms);
    auto stopping = std::async(std::launch::async, [&] { return engine.stop(); });
    Reply r = c.read_reply();
    EXPECT_EQ(r.text, "421 Service not available, closing control connection");
    EXPECT_EQ(c.read_reply().code, 0);  // closed
    const auto took = stopping.get();
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 3s);
    ::close(d);
    ASSERT_TRUE(fs::exists(engine.root() / "big.raw"));
    EXPECT_GT(fs::file_size(engine.root() / "big.raw"), 0u);
    EXPECT_TRUE(engine.listener().paths(EventKind::UploadCompleted).empty());
}

// Downloads whose readers take a little and then nothing more, and sessions
// that just closed their sockets: the stop cuts them all once the grace
// period is over.
TEST(FtpdShutdown, DownloadsThatNobodyReadsEndWithTheStop) {
    auto options = Engine::defaults();
    options.grace_period = 500ms;
    Engine engine(options);
    write_file(engine.root() / "big.jpg", std::string(32 << 20, 'b'));
    std::vector<std::unique_ptr<RawClient>> readers;
    std::vector<int> data;
    for (int i = 0; i < 4; ++i) {
        auto& c = *readers.emplace_back(std::make_unique<RawClient>(engine.port()));
        c.read_reply();
        c.login();
        const int d = c.pasv_connect();
        ASSERT_GE(d, 0);
        data.push_back(d);
        ASSERT_EQ(c.command("RETR big.jpg").code, 150) << "download " << i;
        char buf[4096];
        ASSERT_GT(::recv(d, buf, sizeof buf, 0), 0) << "download " << i;
    }
    for (int i = 0; i < 4; ++i) {
        RawClient gone(engine.port());
        gone.read_reply();
        gone.login();
        ::shutdown(gone.fd(), SHUT_RDWR);
    }
    EXPECT_LT(engine.stop(), 3s);
    for (auto& c : readers) {
        const int code = c->read_reply().code;
        EXPECT_TRUE(code == 426 || code == 421 || code == 0) << code;
    }
    for (const int d : data) ::close(d);
}

TEST(FtpdShutdown, AClientThatSaidQuitGetsNoFarewell) {
    Engine engine;
    RawClient c(engine.port());
    c.read_reply();
    c.login();
    EXPECT_EQ(c.command("QUIT").text, "221 Goodbye");
    EXPECT_EQ(c.read_reply().code, 0);  // closed, with no 421 after the goodbye
}

TEST(FtpdShutdown, IdleConnectionsDoNotHoldUpTheStop) {
    auto options = Engine::defaults();
    options.grace_period = 5s;
    Engine engine(options);
    RawClient a(engine.port()), b(engine.port());
    a.read_reply();
    b.read_reply();
    a.login();
    EXPECT_LT(engine.stop(), 1s);
    EXPECT_EQ(a.read_reply().code, 421);
    EXPECT_EQ(b.read_reply().code, 421);
    RawClient late(engine.port());
    EXPECT_FALSE(late.connected() && late.read_reply().code == 220);
}

TEST(FtpdServer, RunReturnsTheBindFailure) {
    Engine first;
    rt::Runtime runtime(1, 1);
    auto options = Engine::defaults();
    options.port = first.port();
    auto dir = ftpd::FilesystemStorage::open(fs::temp_directory_path(), runtime.blocking_pool());
    ASSERT_TRUE(dir.has_value());
    ftpd::Server second(runtime.executor(), options, std::make_shared<Credentials>("", ""), dir->factory(),
                        nullptr, nullptr);
    std::promise<Status> done;
    boost::asio::co_spawn(boost::asio::make_strand(runtime.executor()), second.run(),
                          [&](std::exception_ptr, Status s) { done.set_value(std::move(s)); });
    Status s = done.get_future().get();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "Address already in use");
}

TEST(FtpdLimits, TheConnectionLimitFitsTheDescriptorLimit) {
    struct Case {
        std::uint64_t descriptors;
        std::size_t wanted, fits;
    };
    const Case cases[] = {
        {0, 1000, 1000},    // no descriptor limit (Windows)
        {1024, 1000, 192},  // the usual soft limit: (1024 - 256) / 4
        {1'048'576, 1000, 1000},
        {300, 1000, 11},
        {100, 1000, 1},  // always room for one camera
        {std::numeric_limits<std::uint64_t>::max(), 1000, 1000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(norvelle::ftpd::connections_that_fit(c.descriptors, c.wanted), c.fits) << c.descriptors;
}

TEST(FtpdLimits, NewcomersGetWhatTheKeptConnectionsLeaveAndAtLeastHalf) {
    struct Case {
        std::size_t max, kept, newcomers;
    };
    const Case cases[] = {
        {1000, 64, 936},  // the defaults
        {192, 64, 128},   // cut down to the usual descriptor limit
        {100, 64, 50},    // at most half is kept
        {1, 64, 1},       // the one connection left is anybody's
        {10, 0, 10},
    };
    for (const auto& c : cases)
        EXPECT_EQ(norvelle::ftpd::connections_for_newcomers(c.max, c.kept), c.newcomers)
            << c.max << " " << c.kept;
}
