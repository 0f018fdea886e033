// The two programs' command lines: what starts the program, what prints and
// ends, and what is refused with exit code 2 before anything else happens.
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace norvelle;

namespace {

std::optional<CommandLineExit> read(ProgramKind kind, std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return read_command_line(kind, argv);
}

}  // namespace

TEST(CommandLine, StartsPrintsOrRefuses) {
    using enum ProgramKind;
    struct Case {
        ProgramKind kind;
        std::vector<std::string> args;
        int code;              // -1: the program starts
        std::string out, err;  // what the output must contain
    };
    const Case cases[] = {
        {Desktop, {}, -1, "", ""},
        {Headless, {}, -1, "", ""},
        {Desktop, {"-platform", "offscreen"}, -1, "", ""},  // Qt's own option goes through
        {Desktop, {"-display", ":5", "-platform", "xcb"}, -1, "", ""},
        {Desktop, {"--version"}, 0, "Norvelle 1.0.3\n", ""},
        {Headless, {"--version"}, 0, "Norvelle 1.0.3\n", ""},
        {Desktop, {"--help"}, 0, "NORVELLE_LOG", ""},
        {Headless, {"-h"}, 0, "Usage: norvelle-headless", ""},
        {Desktop, {"--bogus", "--help"}, 0, "Usage: norvelle ", ""},  // asking for help is never an error
        {Desktop, {"--bogus"}, 2, "", "norvelle: unknown option '--bogus'\nTry 'norvelle --help'"},
        {Headless, {"-platform", "xcb"}, 2, "", "unknown option '-platform'"},  // no window system here
        {Desktop, {"-platform"}, 2, "", "option '-platform' needs a value"},
        {Desktop, {"picture.jpg"}, 2, "", "unexpected argument 'picture.jpg'"},
        {Desktop, {"--\x1b[2J"}, 2, "", "unknown option '--\\x1B[2J'"},  // shown, not obeyed by the terminal
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        const auto exit = read(c.kind, c.args);
        if (c.code < 0) {
            EXPECT_FALSE(exit) << exit->err;
            continue;
        }
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, c.code);
        if (c.out.empty()) EXPECT_EQ(exit->out, "");
        EXPECT_NE(exit->out.find(c.out), std::string::npos) << exit->out;
        if (c.err.empty()) EXPECT_EQ(exit->err, "");
        EXPECT_NE(exit->err.find(c.err), std::string::npos) << exit->err;
    }
}
