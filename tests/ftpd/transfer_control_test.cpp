// The control connection while a transfer runs, driven through a raw client:
// ABOR ends the transfer (426 for it, then 226 for the abort) and the upload
// counts as cut, whatever Telnet signals and urgent data come with it and
// however soon the client closes the data connection behind it; STAT tells how
// far the transfer got, and other commands wait for its end. Each case runs
// in every way of making the data connection (PASV, EPSV, PORT, EPRT), in
// clear and through TLS.
#include <thread>

#include "ftp_test_support.hpp"
#include "ftpd/command_line.hpp"

using namespace ftptest;
using ftpd::EventKind;

namespace {

struct Way {
    const char* data;  // the command that prepares the data connection
    bool tls;          // AUTH TLS, PBSZ 0 and PROT P after the greeting
};
const Way kWays[] = {{"PASV", false}, {"EPSV", false}, {"PORT", false}, {"EPRT", false},
                     {"PASV", true},  {"EPSV", true},  {"PORT", true},  {"EPRT", true}};

std::string describe(const Way& way) {
    return std::string(way.data) + (way.tls ? " through TLS" : " in clear");
}

// An engine and a control connection logged in the way says.
struct Camera {
    explicit Camera(const Way& w)
        : way(w), engine(w.tls ? with_tls(ftpd::TlsMode::Allowed) : Engine::defaults()), c(engine.port()) {
        ready = c.read_reply().code == 220;
        if (ready && way.tls)
            ready = c.start_tls() && c.command("PBSZ 0").code == 200 && c.command("PROT P").code == 200;
        ready = ready && c.command("USER cam").code == 230;
    }

    // A data command with its data connection open; nothing when either failed.
    std::unique_ptr<DataLink> start(const std::string& command) {
        auto link = DataLink::prepare(c, way.data);
        if (!link || c.command(command).code != 150 || !link->start(way.tls)) return nullptr;
        return link;
    }

    Way way;
    Engine engine;
    RawClient c;
    bool ready = false;
};

// Waits until the file holds `size` bytes: the engine has taken what was sent.
bool holds(const fs::path& file, std::uintmax_t size) {
    return eventually([&] {
        std::error_code ec;
        return fs::file_size(file, ec) == size && !ec;
    });
}

// Telnet: the interrupt (IAC IP), the data mark (IAC DM), a negotiation (IAC DO TIMING-MARK).
const std::string kIac = "\xff", kIp = "\xff\xf4", kDm = "\xff\xf2", kDoTimingMark = "\xff\xfd\x06";

enum class AbortForm {
    Plain,  // ABOR alone
    // As BSD ftp sends it: the Telnet interrupt (IAC IP), the Synch (IAC DM,
    // the DM as urgent data), then ABOR; through TLS all in the TLS stream.
    TelnetSynch,
};

bool send_abort(RawClient& c, AbortForm form) {
    if (form == AbortForm::Plain) return c.send_raw("ABOR\r\n");
    if (c.secure()) return c.send_raw(kIp + kDm + "ABOR\r\n");
    return c.send_raw(kIp + kIac) && c.send_urgent(kDm[1]) && c.send_raw("ABOR\r\n");
}

}  // namespace

TEST(FtpdAbort, AborDuringAnUploadAnswers426Then226AndTheUploadCountsAsCut) {
    const std::string part = random_bytes(100'000, 3);
    const std::string whole = random_bytes(300'000, 4);
    for (const Way& way : kWays) {
        for (const AbortForm form : {AbortForm::Plain, AbortForm::TelnetSynch}) {
            SCOPED_TRACE(describe(way) + (form == AbortForm::TelnetSynch ? ", Telnet IP and Synch" : ""));
            Camera cam(way);
            ASSERT_TRUE(cam.ready);
            const fs::path file = cam.engine.root() / "IMG_0001.JPG";
            auto data = cam.start("STOR IMG_0001.JPG");
            ASSERT_TRUE(data);
            ASSERT_TRUE(data->send(part));
            ASSERT_TRUE(holds(file, part.size()));
            ASSERT_TRUE(send_abort(cam.c, form));
            // The end of the data right behind the ABOR: the engine may see it first.
            data->finish();
            EXPECT_EQ(cam.c.read_reply().code, 426);
            EXPECT_EQ(cam.c.read_reply().text, "226 Abort successful");
            data.reset();
            EXPECT_TRUE(cam.engine.listener().paths(EventKind::UploadCompleted).empty());
            EXPECT_EQ(read_file(file), part);  // the part stays, for the next try to replace
            // Outside a transfer, STAT of a name answers the file's listing line.
            const Reply stat = cam.c.command("STAT IMG_0001.JPG");
            EXPECT_EQ(stat.code, 213) << stat.text;
            EXPECT_NE(stat.text.find(" 100000 "), std::string::npos) << stat.text;
            EXPECT_NE(stat.text.find(" IMG_0001.JPG"), std::string::npos) << stat.text;

            auto again = cam.start("STOR IMG_0001.JPG");
            ASSERT_TRUE(again);
            ASSERT_TRUE(again->send(whole));
            again->finish();
            EXPECT_EQ(cam.c.read_reply().text, "226 Transfer complete");
            EXPECT_TRUE(read_file(file) == whole);
            EXPECT_EQ(cam.engine.listener().paths(EventKind::UploadCompleted),
                      std::vector<std::string>{"/IMG_0001.JPG"});
        }
    }
}

// A download the client stopped reading: the engine's writes wait, and the
// ABOR still ends it at once.
TEST(FtpdAbort, AborEndsADownloadTheClientStoppedReading) {
    for (const Way& way : kWays) {
        SCOPED_TRACE(describe(way));
        Camera cam(way);
        ASSERT_TRUE(cam.ready);
        write_file(cam.engine.root() / "big.raw", std::string(16 << 20, 'r'));  // beyond every buffer
        auto data = cam.start("RETR big.raw");
        ASSERT_TRUE(data);
        ASSERT_TRUE(send_abort(cam.c, AbortForm::Plain));
        EXPECT_EQ(cam.c.read_reply().code, 426);
        EXPECT_EQ(cam.c.read_reply().text, "226 Abort successful");
        EXPECT_TRUE(cam.engine.listener().paths(EventKind::DownloadCompleted).empty());
        EXPECT_EQ(cam.c.command("NOOP").code, 200);
    }
}

TEST(FtpdAbort, StatDuringAnUploadTellsTheBytesSoFarAndOtherCommandsWaitForItsEnd) {
    const std::string first = random_bytes(100'000, 5);
    const std::string rest = random_bytes(50'000, 6);
    for (const Way& way : kWays) {
        SCOPED_TRACE(describe(way));
        Camera cam(way);
        ASSERT_TRUE(cam.ready);
        const fs::path file = cam.engine.root() / "IMG_0002.JPG";
        auto data = cam.start("STOR IMG_0002.JPG");
        ASSERT_TRUE(data);
        ASSERT_TRUE(data->send(first));
        ASSERT_TRUE(holds(file, first.size()));
        const Reply early = cam.c.command("STAT");
        ASSERT_EQ(early.code, 213) << early.text;
        EXPECT_NE(early.text.find("Receiving /IMG_0002.JPG"), std::string::npos) << early.text;
        EXPECT_NE(early.text.find(" 100000 bytes so far"), std::string::npos) << early.text;
        ASSERT_TRUE(data->send(rest));
        ASSERT_TRUE(holds(file, first.size() + rest.size()));
        const Reply later = cam.c.command("STAT");
        EXPECT_NE(later.text.find(" 150000 bytes so far"), std::string::npos) << later.text;
        // Any other command is answered after the transfer's reply, and what
        // comes behind it waits too, STAT included: replies keep the commands' order.
        ASSERT_TRUE(cam.c.send_raw("NOOP\r\nSTAT\r\n"));
        data->finish();
        EXPECT_EQ(cam.c.read_reply().text, "226 Transfer complete");
        EXPECT_EQ(cam.c.read_reply().code, 200);
        EXPECT_EQ(cam.c.read_reply().code, 211);  // the session's status: no transfer any more
        EXPECT_TRUE(read_file(file) == first + rest);
        EXPECT_EQ(cam.engine.listener().paths(EventKind::UploadCompleted),
                  std::vector<std::string>{"/IMG_0002.JPG"});
    }
}

TEST(FtpdStat, StatOfANameAnswersItsListingOnTheControlConnection) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "through TLS" : "in clear");
        Camera cam({"PASV", tls});
        ASSERT_TRUE(cam.ready);
        write_file(cam.engine.root() / "IMG_0003.JPG", std::string(1234, 'j'));
        write_file(cam.engine.root() / "DCIM" / "IMG_0004.JPG", "j");
        struct Case {
            const char* line;
            int code;
            const char* shows;  // a part of the reply
        };
        const Case cases[] = {
            {"STAT IMG_0003.JPG", 213, " 1234 "},
            {"STAT IMG_0003.JPG", 213, " IMG_0003.JPG\n213 End of status"},
            {"STAT DCIM/IMG_0004.JPG", 213, " IMG_0004.JPG\n"},
            {"STAT /DCIM", 213, " IMG_0004.JPG\n"},
            {"STAT none.jpg", 550, "No such file or directory"},
            {"STAT", 211, "Logged in as cam"},
        };
        for (const auto& k : cases) {
            const Reply r = cam.c.command(k.line);
            EXPECT_EQ(r.code, k.code) << k.line << ": " << r.text;
            EXPECT_NE(r.text.find(k.shows), std::string::npos) << k.line << ": " << r.text;
        }
    }
}

// The Telnet commands clients put before a line, as the line arrives: with
// the Synch's data mark in it, or taken out by a system that keeps urgent
// data out of the stream.
TEST(FtpdCommandLine, TelnetCommandsBeforeTheVerbAreSkipped) {
    struct Case {
        std::string line;
        const char* verb;  // nullptr: refused
    };
    const Case cases[] = {
        {kIp + kDm + "ABOR\r", "ABOR"},
        {kIp + kIac + "ABOR\r", "ABOR"},  // the DM taken out
        {kIp + "STAT", "STAT"},
        {kDoTimingMark + "ABOR", "ABOR"},  // a command with an option byte
        {kIac, nullptr},
        {kIp, nullptr},
        {"AB" + kIp + "OR", nullptr},  // only before the verb
    };
    for (const auto& k : cases) {
        const auto parsed = ftpd::parse_command_line(k.line);
        EXPECT_EQ(parsed.has_value(), k.verb != nullptr) << "case " << &k - cases;
        if (parsed && k.verb) EXPECT_EQ(parsed->verb, k.verb) << "case " << &k - cases;
    }
}
