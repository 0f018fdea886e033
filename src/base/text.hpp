#pragma once
// Text helpers shared by the modules: UTF-8 checks, ASCII case folding, paths as
// text, calendar fields in UTC.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace norvelle {

bool is_valid_utf8(std::string_view s);
// Without the white space around it: ASCII blanks and Unicode's other spaces
// (no-break, ideographic and the typographic ones).
std::string trim_blanks(std::string_view s);
// Invalid sequences become U+FFFD, the replacement character.
std::string to_valid_utf8(std::string_view s);
// A path as UTF-8 text, lossy where the bytes are not valid UTF-8.
std::string path_to_text(const std::filesystem::path& p);
// UTF-8 text as a path, on every system. Never hand a std::string to
// std::filesystem::path itself: on Windows that reads it in the C library's
// narrow code page and mangles every name that is not ASCII. Where names are
// bytes (Linux), the bytes are kept as they are; where they are UTF-16
// (Windows), invalid sequences become U+FFFD first.
std::filesystem::path path_from_text(std::string_view utf8);
// A path as the system spells it, in 8-bit text: the bytes themselves where
// names are bytes (Linux; they may not be UTF-8), UTF-8 where names are UTF-16
// (Windows; an unpaired surrogate gives bytes that are not valid UTF-8). So
// is_valid_utf8 tells on both whether a name has a faithful UTF-8 spelling.
std::string native_utf8(const std::filesystem::path& p);

// Text a peer sent (a user name, a path, a command), fit for one log line:
// control characters (C0, DEL, and C1 such as the terminal's CSI) become
// \xNN or \u00NN and bytes that are not UTF-8 become \xNN, so the text can
// neither start a line of its own nor steer a terminal; the rest, Japanese
// included, stays as it is.
std::string log_safe(std::string_view peer_text);

// Whether s holds a C0 control character (NUL, CR, LF, ESC...) or DEL: such a
// name would break a line of a reply, a listing or a log.
bool has_control_character(std::string_view s);

// Whether a and b are equal, looking at every byte whatever differs first, so
// the time taken does not tell a guesser how much of a secret was right.
bool equal_in_constant_time(std::string_view a, std::string_view b);

// ASCII letters folded to one case; every other byte, UTF-8 included, is kept.
// Standard base64 (RFC 4648, with padding).
std::string base64(std::span<const std::uint8_t> bytes);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The calendar fields of t in UTC (no time zone is involved, so no system call).
std::tm utc_calendar(std::chrono::system_clock::time_point t);
// Seconds since the epoch of calendar fields read as UTC; the inverse of utc_calendar.
std::int64_t seconds_from_calendar(const std::tm& fields);
// t as RFC 3339 text with the given offset from UTC and as many fraction digits
// as the value needs: none, 3, 6 or 9 ("2026-12-14T14:05:09.120+09:00").
std::string rfc3339(std::chrono::system_clock::time_point t, std::chrono::seconds utc_offset);

}  // namespace norvelle
