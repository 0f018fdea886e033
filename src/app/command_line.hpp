#pragma once
// The two programs' command lines: --help, --version, and a clear refusal of
// anything else, read before a window, a lock or a thread exists.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace norvelle {

enum class ProgramKind { Desktop, Headless };

// What to do instead of starting: text for standard output or error, and the exit code.
struct CommandLineExit {
    int code = 0;
    std::string out;
    std::string err;
};

inline constexpr int kExitUsage = 2;

// Nothing when the program should start. The desktop program lets the window
// system's own options through (-platform NAME, -display NAME), which Qt reads.
std::optional<CommandLineExit> read_command_line(ProgramKind kind, std::span<char* const> args);

// Writes the texts to standard output and error; gives the exit code.
int finish(const CommandLineExit& exit);

}  // namespace norvelle
