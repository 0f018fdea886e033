/*
 * Converts and checks text, paths and times without keeping any state between calls. One decoder
 * judges UTF-8 sequence by sequence, and validation, repair and log escaping all walk their input
 * with it, so they agree on what is valid. Paths become text in two stages, first the system's
 * spelling and then the repair of whatever is not UTF-8. Timestamps are shifted by their offset
 * and then split into fields by the same calendar code that serves plain UTC.
 */
#include "base/text.hpp"

#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace norvelle {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    // Bytes are read as unsigned because char may be signed, and the masks and shifts below need
    // values from 0 to 255.
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    // The lead byte's high bits give the length and its low bits start the code point. A
    // continuation byte (80 to BF) or a byte from F8 up cannot lead, and gives 0.
    if ((c & 0xE0) == 0xC0)
        n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid; checking here also keeps the loop
    // below inside s.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E3 80 80 starts with 3, becomes 0xC0 and ends as
        // 0x3000.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Indexed by length, the smallest value that needs that many bytes. C0 80 decodes to 0, below
    // 0x80, so it is refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

// Stops at the first invalid sequence. Empty text is valid, and so is a NUL byte.
bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// The white space of Unicode beyond ASCII, in UTF-8: what an input method or a
// copied address may bring (U+3000 is the full-width space of Japanese input).
constexpr std::string_view kUnicodeSpaces[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
    "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_blank(char c) {
    // The range from tab to carriage return also takes in line feed, vertical tab and form feed.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The length of the white-space character s starts with (or ends with), 0 for none.
std::size_t space_at_front(std::string_view s) {
    if (!s.empty() && is_ascii_blank(s.front())) return 1;
    for (auto space : kUnicodeSpaces)
        if (s.starts_with(space)) return space.size();
    return 0;
}
std::size_t space_at_back(std::string_view s) {
    if (!s.empty() && is_ascii_blank(s.back())) return 1;
    for (auto space : kUnicodeSpaces)
        if (s.ends_with(space)) return space.size();
    return 0;
}

}  // namespace

// Strips one whole character at a time, so ASCII and wide spaces may be mixed in any order. Text
// of blanks alone is used up by the first loop and gives an empty string.
std::string trim_blanks(std::string_view s) {
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    while (std::size_t n = space_at_back(s)) s.remove_suffix(n);
    return std::string(s);
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so decoding
            // picks up again at the next possible lead: a cut-off E3 81 gives two replacement
            // characters.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string log_safe(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto byte = static_cast<std::uint8_t>(s[i]);
        const std::size_t n = utf8_sequence(s, i);
        // Escapes one byte and moves on by one: a line feed becomes \x0A, and a stray E3 becomes
        // \xE3.
        if (n == 0 || byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
            ++i;
        } else if (n == 2 && byte == 0xC2 && static_cast<std::uint8_t>(s[i + 1]) < 0xA0) {
            // U+0080 to U+009F, the C1 controls.
            const auto low = static_cast<std::uint8_t>(s[i + 1]);
            out += "\\u00";
            out += kHex[low >> 4];
            out += kHex[low & 0xF];
            i += 2;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool has_control_character(std::string_view s) {
    for (char c : s) {
        // With a signed char, the bytes of Japanese text would be negative and pass the test below
        // 0x20.
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    // Different lengths count as a difference from the start; otherwise "abc" and "abc" plus a NUL
    // would match, since the shorter text is padded with zeros below. The volatile makes each
    // update a real read and write, so the loop cannot be cut short.
    volatile std::uint8_t differ = a.size() == b.size() ? 0 : 1;
    for (std::size_t i = 0; i < n; ++i) {
        const auto x = i < a.size() ? static_cast<std::uint8_t>(a[i]) : std::uint8_t{0};
        const auto y = i < b.size() ? static_cast<std::uint8_t>(b[i]) : std::uint8_t{0};
        // Differences are gathered with OR, so a later equal byte cannot clear an earlier
        // mismatch.
        differ = differ | static_cast<std::uint8_t>(x ^ y);
    }
    return differ == 0;
}

std::string native_utf8(const std::filesystem::path& p) {
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
        return std::string(p.native().begin(), p.native().end());
    } else {
        // UTF-16 to UTF-8 by hand: the library's conversion throws on an
        // unpaired surrogate, which a Windows file name may hold. Such a
        // surrogate is written as its own three bytes, which no UTF-8 check
        // accepts.
        const auto& wide = p.native();
        std::string out;
        out.reserve(wide.size());
        for (std::size_t i = 0; i < wide.size(); ++i) {
            std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
            // A high surrogate joins with the low one after it: D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = 0x1F600, and the extra step skips the second unit. Without a partner it
            // stays as it is and takes the three-byte branch.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
                const std::uint32_t low = static_cast<std::uint16_t>(wide[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else if (c < 0x10000) {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (c >> 18));
                out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
        return out;
    }
}

std::filesystem::path path_from_text(std::string_view utf8) {
    if constexpr (std::is_same_v<std::filesystem::path::value_type, char>) {
        return std::filesystem::path(std::string(utf8));
    } else {
        const std::string valid = to_valid_utf8(utf8);
        // The char8_t string makes path read the text as UTF-8 instead of the narrow code page.
        return std::filesystem::path(std::u8string(valid.begin(), valid.end()));
    }
}

std::string path_to_text(const std::filesystem::path& p) {
    // UTF-8 on every system: the bytes as they are where paths are bytes,
    // converted where they are UTF-16.
    return to_valid_utf8(native_utf8(p));
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // Folding never changes the length, so unequal sizes settle it, and b[i] below stays in range.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::tm utc_calendar(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down, not toward zero, so times before 1970 keep a time of day that is not negative:
    // one second before the epoch is 23:59:59 on 31 December 1969.
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{floor<seconds>(t - day)};
    std::tm out{};
    // std::tm counts years from 1900, and months and days of the year from 0.
    out.tm_year = static_cast<int>(date.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    out.tm_hour = static_cast<int>(time.hours().count());
    out.tm_min = static_cast<int>(time.minutes().count());
    out.tm_sec = static_cast<int>(time.seconds().count());
    out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return out;
}

// Reads the date and time fields only; weekday, day of the year and the daylight flag are ignored.
// The month must lie in 0 to 11. For 2 January 1970, 01:00:01, it gives 86400 + 3600 + 1 = 90001.
std::int64_t seconds_from_calendar(const std::tm& f) {
    using namespace std::chrono;
    const sys_days day{year{f.tm_year + 1900} / month{static_cast<unsigned>(f.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(f.tm_mday)}};
    return day.time_since_epoch().count() * 86400LL + f.tm_hour * 3600LL + f.tm_min * 60LL + f.tm_sec;
}

std::string rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset) {
    using namespace std::chrono;
    const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long nanos = static_cast<long>(ns_total % 1'000'000'000);
    // Before the epoch the remainder is negative. Adding a second matches the rounding down below:
    // half a second before 1970 is second -1 plus 500,000,000 ns.
    if (nanos < 0) nanos += 1'000'000'000;
    // Shifting the time first makes the UTC fields read as local wall-clock time.
    const std::tm local = utc_calendar(floor<seconds>(t) + utc_offset);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = date;
    char frac[16] = "";
    // Picks the shortest of the forms that loses nothing: 120,000,000 ns prints .120, 120,500,000
    // prints .120500, and a whole second prints no fraction.
    if (nanos % 1'000'000 == 0) {
        if (nanos) std::snprintf(frac, sizeof frac, ".%03ld", nanos / 1'000'000);
    } else if (nanos % 1000 == 0) {
        std::snprintf(frac, sizeof frac, ".%06ld", nanos / 1000);
    } else {
        std::snprintf(frac, sizeof frac, ".%09ld", nanos);
    }
    out += frac;
    const long offset = static_cast<long>(utc_offset.count());
    // The sign is printed apart, so hours and minutes come from the absolute value: -34200 s gives
    // -09:30. The remainder keeps the hours below 24.
    const int a = static_cast<int>((offset < 0 ? -offset : offset) % 86400);
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out + zone;
}

std::string base64(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters for each group of three bytes, a started group included.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        // Takes six bits at a time from the top: the bytes of "Man" make 0x4D616E, which splits
        // into 19, 22, 5 and 46, or "TWFu".
        for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
    }
    // One or two bytes left over are filled up with zero bits and padded to four characters: "M"
    // gives "TQ==" and "Ma" gives "TWE=".
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (left == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace norvelle
