/*
 * Turns one control-connection line into an upper-case verb and a raw argument by trimming a view
 * at both ends before it scans the verb; each failed check returns at once.
 */
#include "ftpd/command_line.hpp"

#include "base/text.hpp"

namespace norvelle::ftpd {

namespace {
constexpr std::size_t kMaxVerb = 8;
constexpr unsigned char kTelnetIac = 0xFF;

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
}  // namespace

Result<CommandLine> parse_command_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (line.size() >= 2 && static_cast<unsigned char>(line[0]) == kTelnetIac) line.remove_prefix(2);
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
    // "CWD " gives the same result as "CWD": empty arg, has_arg false. Further spaces survive, so
    // "CWD  a" yields " a".
    out.has_arg = !out.arg.empty();
    return out;
}

}  // namespace norvelle::ftpd
