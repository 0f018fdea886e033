// The text helpers every layer shares: trimming what a user typed, and the
// calendar arithmetic behind every timestamp the page shows.
#include "base/text.hpp"

#include <gtest/gtest.h>

using namespace norvelle;
using namespace std::chrono;

TEST(TrimBlanks, TakesAsciiAndUnicodeSpacesOffBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {" \t192.168.0.5\r\n", "192.168.0.5"},
        {"\u3000192.168.0.5\u3000", "192.168.0.5"},  // full-width space from an input method
        {"\u00A0host.local\u2003 ", "host.local"},   // no-break and em space
        {"\u3000 \u3000", ""},                       // nothing but blanks
        {"a\u3000b", "a\u3000b"},                    // inside is kept
        {"\xE3\x80", "\xE3\x80"},                    // a cut sequence is not a space
        {"\xE3\x80\x80\xE3\x80", "\xE3\x80"},        // nor is what is left of one
        {"\u30000", "0"},                            // the digit after U+3000 stays
    };
    for (const auto& c : cases) EXPECT_EQ(trim_blanks(c.in), c.out) << c.in;
}

TEST(Calendar, UtcFieldsAndBackForDatesThatCatchOffByOnes) {
    struct Case {
        std::int64_t secs;
        int year, month, day, hour, minute, second, weekday, yearday;
    };
    const Case cases[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 0},
        {951'782'400, 2000, 2, 29, 0, 0, 0, 2, 59},  // a leap day of a year divisible by 400
        {1'798'761'599, 2026, 12, 31, 23, 59, 59, 4, 364},
        {-1, 1969, 12, 31, 23, 59, 59, 3, 364},  // before the epoch
    };
    for (const auto& c : cases) {
        const std::tm f = utc_calendar(system_clock::time_point(seconds(c.secs)));
        EXPECT_EQ(f.tm_year + 1900, c.year) << c.secs;
        EXPECT_EQ(f.tm_mon + 1, c.month) << c.secs;
        EXPECT_EQ(f.tm_mday, c.day) << c.secs;
        EXPECT_EQ(f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec, c.hour * 3600 + c.minute * 60 + c.second)
            << c.secs;
        EXPECT_EQ(f.tm_wday, c.weekday) << c.secs;
        EXPECT_EQ(f.tm_yday, c.yearday) << c.secs;
        EXPECT_EQ(seconds_from_calendar(f), c.secs);
    }
}

TEST(Calendar, Rfc3339WritesTheOffsetAndOnlyTheFractionDigitsNeeded) {
    const auto at = system_clock::time_point(seconds(1'797'224'709));  // 2026-12-14T05:05:09Z
    struct Case {
        nanoseconds fraction;
        seconds offset;
        const char* text;
    };
    const Case cases[] = {
        {0ns, 9h, "2026-12-14T14:05:09+09:00"},
        {120ms, 9h, "2026-12-14T14:05:09.120+09:00"},
        {5us, 0s, "2026-12-14T05:05:09.000005+00:00"},
        {7ns, -5h - 30min, "2026-12-13T23:35:09.000000007-05:30"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rfc3339(at + duration_cast<system_clock::duration>(c.fraction), c.offset), c.text)
            << c.text;
}

TEST(LogSafe, PeerTextCannotBreakALineOrSteerATerminal) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"cam", "cam"},
        {"写真/IMG_0001.JPG", "写真/IMG_0001.JPG"},
        {"evil\r\n2026-12-14 [info] admin logged in", "evil\\x0D\\x0A2026-12-14 [info] admin logged in"},
        {"\x1B[2J\x1B]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"del\x7F", "del\\x7F"},
        {"csi\xC2\x9B"
         "31m",
         "csi\\u009B31m"},                          // C1 control in UTF-8
        {"\xC2\xA0", "\xC2\xA0"},                   // a no-break space is text
        {"bad\xFF\xE3\x80", "bad\\xFF\\xE3\\x80"},  // not UTF-8, byte by byte
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in), c.out) << c.in;
}

TEST(EqualInConstantTime, SameAnswersAsEquality) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"secret", "secret"},
        {"secret", "Secret"},
        {"secret", "secre"},
        {"secre", "secret"},
        {"", "x"},
        {std::string("a\0", 2), "a"},
        {"パスワード", "パスワード"},
    };
    for (const auto& [a, b] : cases) EXPECT_EQ(equal_in_constant_time(a, b), a == b) << a << " / " << b;
}

TEST(Base64, TheStandardsTestVectors) {
    using namespace std::string_view_literals;
    const std::pair<std::string_view, std::string_view> cases[] = {
        {""sv, ""sv},
        {"f"sv, "Zg=="sv},
        {"fo"sv, "Zm8="sv},
        {"foo"sv, "Zm9v"sv},
        {"foob"sv, "Zm9vYg=="sv},
        {"fooba"sv, "Zm9vYmE="sv},
        {"foobar"sv, "Zm9vYmFy"sv},
        {"\xff\xfe\x00"sv, "//4A"sv},
    };
    for (const auto& [plain, encoded] : cases) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
        EXPECT_EQ(norvelle::base64({bytes, plain.size()}), encoded) << plain;
    }
}
