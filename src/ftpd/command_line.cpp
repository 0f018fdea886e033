#include "ftpd/command_line.hpp"

#include <cstdint>

namespace norvelle::ftpd {

namespace {
constexpr std::size_t kMaxVerb = 8;
constexpr unsigned char kTelnetIac = 0xFF;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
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
    out.verb.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        char c = line[i];
        out.verb.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    if (n == line.size()) return out;
    if (line[n] != ' ') return fail("malformed command verb");
    out.arg.assign(line.substr(n + 1));
    out.has_arg = !out.arg.empty();
    return out;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values beyond Unicode are not text.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

}  // namespace norvelle::ftpd
