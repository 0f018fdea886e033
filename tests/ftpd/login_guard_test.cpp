// The failed-login table: when an address is refused, for how long, that a
// camera repeating its one wrong password never is, and that its memory stays
// bounded without letting a busy guesser off.
#include "ftpd/login_guard.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace norvelle::ftpd;
using namespace std::chrono_literals;
using Clock = LoginGuard::Clock;

namespace {
const auto kCamera = boost::asio::ip::make_address("192.0.2.10");
const auto kGuesser = boost::asio::ip::make_address("192.0.2.66");
const LoginGuard::Policy kPolicy{3, 60s, 300s, 4, 1000ms, 200ms};

// The n-th different wrong password of a guesser.
LoginGuard::Attempt guess(const LoginGuard& guard, int n) {
    return guard.attempt("cam", "guess-" + std::to_string(n));
}
}  // namespace

TEST(LoginGuard, RefusesAnAddressAfterTooManyFailuresWithinTheWindowOnly) {
    LoginGuard guard(kPolicy);
    const Clock::time_point t0{};
    EXPECT_FALSE(guard.failed(kGuesser, guess(guard, 1), t0).refused);
    EXPECT_FALSE(guard.failed(kGuesser, guess(guard, 2), t0 + 1s).refused);
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 2s));
    EXPECT_TRUE(guard.failed(kGuesser, guess(guard, 3), t0 + 2s).refused);  // the third within a minute
    EXPECT_TRUE(guard.refused(kGuesser, t0 + 2s + 299s));
    EXPECT_FALSE(guard.refused(kCamera, t0 + 3s));          // another address is never affected
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 2s + 300s));  // the lockout ends
    // Failures that lie further apart than the window do not add up.
    EXPECT_FALSE(guard.failed(kCamera, guess(guard, 4), t0 + 10s).refused);
    EXPECT_FALSE(guard.failed(kCamera, guess(guard, 5), t0 + 50s).refused);
    EXPECT_FALSE(guard.failed(kCamera, guess(guard, 6), t0 + 111s).refused);
    EXPECT_FALSE(guard.refused(kCamera, t0 + 111s));
}

TEST(LoginGuard, AFullTableMakesRoomFromWhatNoLongerCountsNotFromARefusedAddress) {
    LoginGuard guard(kPolicy);  // room for four addresses
    const Clock::time_point t0{};
    for (int i = 0; i < 3; ++i) guard.failed(kGuesser, guess(guard, i), t0);
    ASSERT_TRUE(guard.refused(kGuesser, t0));
    auto other = [](unsigned i) { return boost::asio::ip::make_address_v4(0xC6336400u + i); };
    for (unsigned i = 0; i < 3; ++i)
        guard.failed(other(i), guess(guard, 0), t0 + std::chrono::seconds(1 + i));
    // A minute later the three single failures no longer count; a newcomer
    // takes their room and the guesser stays refused.
    guard.failed(other(9), guess(guard, 0), t0 + 100s);
    EXPECT_TRUE(guard.refused(kGuesser, t0 + 100s));
    // With every entry still counting, the one seen longest ago makes room.
    for (unsigned i = 10; i < 14; ++i) guard.failed(other(i), guess(guard, 0), t0 + 110s);
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 110s));
}

TEST(LoginGuard, AnswersToOneAddressComeAGapApartHoweverManyConnectionsGuess) {
    LoginGuard guard({100, 60s, 300s, 4, 1000ms, 200ms});
    const Clock::time_point t0{};
    // Eight guesses at the same instant, as from eight connections.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(guard.failed(kGuesser, guess(guard, i), t0).answer_at, t0 + 1000ms + i * 200ms) << i;
    // another address waits only the delay
    EXPECT_EQ(guard.failed(kCamera, guess(guard, 0), t0).answer_at, t0 + 1000ms);
    // Once the queue is gone, a failure waits the plain delay again.
    EXPECT_EQ(guard.failed(kGuesser, guess(guard, 9), t0 + 10s).answer_at, t0 + 11s);
}

// A camera retries its one wrong password on its own, many times a minute:
// each try is slowed like any failure, but only different wrong logins add
// up to a lockout, so the camera gets in once its password is put right.
TEST(LoginGuard, OnlyDifferentWrongLoginsAddUpToALockout) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> tries;  // user name, password; 0.5 s apart
        bool refused;
    };
    const Case cases[] = {
        {"one wrong password, twenty times", std::vector(20, std::pair{"cam", "old-password"}), false},
        {"two wrong passwords, in turns",
         {{"cam", "a"}, {"cam", "b"}, {"cam", "a"}, {"cam", "b"}, {"cam", "a"}, {"cam", "b"}},
         false},
        {"three different passwords", {{"cam", "a"}, {"cam", "b"}, {"cam", "c"}}, true},
        {"the same password under three user names", {{"cam", "a"}, {"Cam", "a"}, {"camera", "a"}}, true},
        {"a repeat between two new ones", {{"cam", "a"}, {"cam", "a"}, {"cam", "b"}, {"cam", "a"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoginGuard guard(kPolicy);
        Clock::time_point t{};
        bool refused = false;
        for (const auto& [user, password] : c.tries) {
            const auto verdict = guard.failed(kCamera, guard.attempt(user, password), t);
            // Every failure is answered late, a repeat as much as a new one.
            EXPECT_GE(verdict.answer_at, t + kPolicy.delay);
            refused = verdict.refused;
            t += 500ms;
        }
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(guard.refused(kCamera, t), c.refused);
    }
}

// A wrong password counts while it was tried within the window: one tried
// again keeps counting, one not tried again for the window is forgotten.
TEST(LoginGuard, AWrongLoginCountsForTheWindowAfterItsLastTry) {
    LoginGuard guard(kPolicy);  // three within a minute
    const Clock::time_point t0{};
    const auto a = guard.attempt("cam", "a"), b = guard.attempt("cam", "b"), c = guard.attempt("cam", "c");
    guard.failed(kCamera, a, t0);
    guard.failed(kCamera, b, t0 + 10s);
    guard.failed(kCamera, a, t0 + 50s);  // a again: it counts until 110 s now
    EXPECT_FALSE(guard.failed(kCamera, b, t0 + 75s).refused);
    // b was last tried at 75 s and a at 50 s: both still count at 100 s.
    EXPECT_TRUE(guard.failed(kCamera, c, t0 + 100s).refused);

    LoginGuard later(kPolicy);
    later.failed(kCamera, a, t0);
    later.failed(kCamera, b, t0 + 10s);
    // By 70 s b alone is left of the minute: c is the second, not the third.
    EXPECT_FALSE(later.failed(kCamera, c, t0 + 70s).refused);
}

// What the table keeps of a login: the same user name and password give the
// same digest, any other pair another one (the parts are not just joined),
// and another guard (another run of the service) digests with another key.
TEST(LoginGuard, TheDigestOfALoginTellsPairsApartAndDiffersFromRunToRun) {
    LoginGuard guard(kPolicy), next_run(kPolicy);
    EXPECT_EQ(guard.attempt("cam", "pw"), guard.attempt("cam", "pw"));
    EXPECT_NE(guard.attempt("cam", "pw"), next_run.attempt("cam", "pw"));
    const std::pair<std::string, std::string> differ[][2] = {
        {{"cam", "pw"}, {"cam", "pW"}},
        {{"cam", "pw"}, {"Cam", "pw"}},
        {{"ab", "c"}, {"a", "bc"}},
        {{"cam", ""}, {"", "cam"}},
        {{"cam", std::string("p\0w", 3)}, {"cam", "p"}},
    };
    for (const auto& [x, y] : differ)
        EXPECT_NE(guard.attempt(x.first, x.second), guard.attempt(y.first, y.second))
            << x.first << "/" << x.second << " against " << y.first << "/" << y.second;
}

// The addresses that uploaded: a full table makes room by forgetting the one
// whose latest upload is the oldest, so a camera that keeps uploading stays.
TEST(KnownUploaders, AFullTableForgetsTheAddressThatUploadedLongestAgo) {
    const auto a = boost::asio::ip::make_address("192.0.2.1");
    const auto b = boost::asio::ip::make_address("192.0.2.2");
    const auto c = boost::asio::ip::make_address("2001:db8::3");
    KnownUploaders known(2);
    EXPECT_FALSE(known.known(a));
    known.uploaded(a);
    known.uploaded(b);
    known.uploaded(a);  // a's latest upload is now the later one
    known.uploaded(c);
    EXPECT_TRUE(known.known(a));
    EXPECT_FALSE(known.known(b));
    EXPECT_TRUE(known.known(c));
}
