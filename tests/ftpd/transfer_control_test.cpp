// How the engine reads the control connection: the Telnet commands clients
// put before a line are skipped.
#include "ftp_test_support.hpp"
#include "ftpd/command_line.hpp"

using namespace ftptest;

namespace {

// Telnet: the interrupt (IAC IP), the data mark (IAC DM), a negotiation (IAC DO TIMING-MARK).
const std::string kIac = "\xff", kIp = "\xff\xf4", kDm = "\xff\xf2", kDoTimingMark = "\xff\xfd\x06";

}  // namespace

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
