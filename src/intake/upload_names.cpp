#include "intake/upload_names.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "base/text.hpp"

namespace norvelle {

namespace {

// Extensions that Windows, macOS or a Linux desktop runs, installs or follows
// when the file is opened. (Of the ".inf" files only autorun.inf is read by
// itself, when the folder is on a drive that is plugged in.)
constexpr std::array<std::string_view, 21> kRunnable = {
    "exe",     "bat", "cmd", "com", "scr", "lnk", "url", "ps1", "vbs", "js",  "msi",
    "desktop", "sh",  "app", "pif", "hta", "jar", "reg", "vbe", "wsf", "cpl",
};

// Code points of Unicode's category Cf (format characters): they show
// nothing, or turn the text around them.
bool is_format_character(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range kFormat[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    for (const auto& r : kFormat)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// The code point at s[at] and its length in bytes; a byte that starts no
// valid sequence is taken alone (as the code point 0xFFFD).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
    const unsigned char lead = b(0);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        return {0xFFFD, 1};
    }
    if (at + length > s.size()) return {0xFFFD, 1};
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b(i) & 0x3F);
    }
    return {c, length};
}

bool has_format_character(std::string_view name) {
    for (std::size_t at = 0; at < name.size();) {
        const auto [c, length] = decode_at(name, at);
        if (is_format_character(c)) return true;
        at += length;
    }
    return false;
}

bool runs_a_program(std::string_view name) {
    // Windows drops dots and spaces at a name's end: "run.bat. " is "run.bat".
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    const std::string lower = ascii_lower(name);
    if (lower == "autorun.inf") return true;
    const std::size_t dot = lower.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string_view ext = std::string_view(lower).substr(dot + 1);
    for (const auto runnable : kRunnable)
        if (ext == runnable) return true;
    return false;
}

}  // namespace

std::optional<std::string> refused_upload_name(std::string_view ftp_path) {
    std::size_t start = 0;
    while (start <= ftp_path.size()) {
        std::size_t end = ftp_path.find('/', start);
        if (end == std::string_view::npos) end = ftp_path.size();
        const std::string_view name = ftp_path.substr(start, end - start);
        start = end + 1;
        if (name.empty()) continue;
        if (runs_a_program(name) || has_format_character(name)) return std::string(name);
    }
    return std::nullopt;
}

std::string visible_name(std::string_view name) {
    std::string out;
    for (std::size_t at = 0; at < name.size();) {
        const auto [c, length] = decode_at(name, at);
        if (is_format_character(c))
            out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
        else
            out.append(name.substr(at, length));
        at += length;
    }
    return out;
}

}  // namespace norvelle
