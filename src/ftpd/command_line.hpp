#pragma once
// Parsing of one control-connection line into a verb and its argument. Plain
// C++ so the fuzz target can use it alone.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvelle::ftpd {

struct CommandLine {
    std::string verb;  // upper case ASCII letters
    std::string arg;   // everything after the first space, unchanged
    bool has_arg = false;
};

// Parses one line without its "\n" (a trailing "\r" is removed here). Telnet
// commands before the verb (the interrupt and Synch that some clients put
// before ABOR) are skipped. Fails for an empty line, a verb that is not
// letters, or a NUL byte anywhere.
Result<CommandLine> parse_command_line(std::string_view line);

}  // namespace norvelle::ftpd
