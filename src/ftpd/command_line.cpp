#include "ftpd/command_line.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace norvelle::ftpd {

namespace {
constexpr std::size_t kMaxVerb = 8;
constexpr unsigned char kTelnetIac = 0xFF;
// Telnet's commands follow IAC: 0xF0 to 0xFF, of which WILL, WONT, DO and
// DONT (0xFB to 0xFE) take an option byte too.
constexpr unsigned char kTelnetFirstCommand = 0xF0;
constexpr unsigned char kTelnetFirstOption = 0xFB;
constexpr unsigned char kTelnetLastOption = 0xFE;

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
}  // namespace

Result<CommandLine> parse_command_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Telnet commands before the verb (IP and the Synch's DM that clients send
    // before ABOR) are skipped. So is an IAC followed by something else: it
    // is what a DM sent as urgent data leaves where the system took it out.
    while (!line.empty() && static_cast<unsigned char>(line[0]) == kTelnetIac) {
        const unsigned char next = line.size() >= 2 ? static_cast<unsigned char>(line[1]) : 0;
        const bool option = next >= kTelnetFirstOption && next <= kTelnetLastOption;
        line.remove_prefix(next < kTelnetFirstCommand ? 1
                                                      : std::min<std::size_t>(option ? 3 : 2, line.size()));
    }
    if (line.find('\0') != std::string_view::npos) return fail("NUL byte in command line");
    if (line.empty()) return fail("empty command line");

    std::size_t n = 0;
    while (n < line.size() && is_ascii_letter(line[n])) ++n;
    if (n == 0 || n > kMaxVerb) return fail("malformed command verb");
    CommandLine out;
    out.verb = ascii_upper(line.substr(0, n));
    if (n == line.size()) return out;
    if (line[n] != ' ') return fail("malformed command verb");
    out.arg.assign(line.substr(n + 1));
    out.has_arg = !out.arg.empty();
    return out;
}

}  // namespace norvelle::ftpd
