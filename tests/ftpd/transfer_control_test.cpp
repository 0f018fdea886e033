// How the engine reads the control connection: the Telnet commands clients
// put before a line are skipped, and STAT of a name answers its listing.
#include "ftp_test_support.hpp"
#include "ftpd/command_line.hpp"

using namespace ftptest;

namespace {

struct Way {
    const char* data;  // the command that prepares the data connection
    bool tls;          // AUTH TLS, PBSZ 0 and PROT P after the greeting
};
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

// Telnet: the interrupt (IAC IP), the data mark (IAC DM), a negotiation (IAC DO TIMING-MARK).
const std::string kIac = "\xff", kIp = "\xff\xf4", kDm = "\xff\xf2", kDoTimingMark = "\xff\xfd\x06";

}  // namespace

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
