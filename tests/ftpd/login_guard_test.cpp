// The failed-login table: when an address is refused, for how long, and that
// its memory stays bounded without letting a busy guesser off.
#include "ftpd/login_guard.hpp"

#include <gtest/gtest.h>

using namespace norvelle::ftpd;
using namespace std::chrono_literals;
using Clock = LoginGuard::Clock;

namespace {
const auto kCamera = boost::asio::ip::make_address("192.0.2.10");
const auto kGuesser = boost::asio::ip::make_address("192.0.2.66");
const LoginGuard::Policy kPolicy{3, 60s, 300s, 4, 1000ms, 200ms};
}  // namespace

TEST(LoginGuard, RefusesAnAddressAfterTooManyFailuresWithinTheWindowOnly) {
    LoginGuard guard(kPolicy);
    const Clock::time_point t0{};
    EXPECT_FALSE(guard.failed(kGuesser, t0).refused);
    EXPECT_FALSE(guard.failed(kGuesser, t0 + 1s).refused);
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 2s));
    EXPECT_TRUE(guard.failed(kGuesser, t0 + 2s).refused);  // the third within a minute
    EXPECT_TRUE(guard.refused(kGuesser, t0 + 2s + 299s));
    EXPECT_FALSE(guard.refused(kCamera, t0 + 3s));          // another address is never affected
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 2s + 300s));  // the lockout ends
    // Failures that lie further apart than the window do not add up.
    EXPECT_FALSE(guard.failed(kCamera, t0 + 10s).refused);
    EXPECT_FALSE(guard.failed(kCamera, t0 + 50s).refused);
    EXPECT_FALSE(guard.failed(kCamera, t0 + 111s).refused);
    EXPECT_FALSE(guard.refused(kCamera, t0 + 111s));
}

TEST(LoginGuard, AFullTableMakesRoomFromWhatNoLongerCountsNotFromARefusedAddress) {
    LoginGuard guard(kPolicy);  // room for four addresses
    const Clock::time_point t0{};
    for (int i = 0; i < 3; ++i) guard.failed(kGuesser, t0);
    ASSERT_TRUE(guard.refused(kGuesser, t0));
    auto other = [](unsigned i) { return boost::asio::ip::make_address_v4(0xC6336400u + i); };
    for (unsigned i = 0; i < 3; ++i) guard.failed(other(i), t0 + std::chrono::seconds(1 + i));
    // A minute later the three single failures no longer count; a newcomer
    // takes their room and the guesser stays refused.
    guard.failed(other(9), t0 + 100s);
    EXPECT_TRUE(guard.refused(kGuesser, t0 + 100s));
    // With every entry still counting, the one seen longest ago makes room.
    for (unsigned i = 10; i < 14; ++i) guard.failed(other(i), t0 + 110s);
    EXPECT_FALSE(guard.refused(kGuesser, t0 + 110s));
}

TEST(LoginGuard, AnswersToOneAddressComeAGapApartHoweverManyConnectionsGuess) {
    LoginGuard guard({100, 60s, 300s, 4, 1000ms, 200ms});
    const Clock::time_point t0{};
    // Eight guesses at the same instant, as from eight connections.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(guard.failed(kGuesser, t0).answer_at, t0 + 1000ms + i * 200ms) << i;
    EXPECT_EQ(guard.failed(kCamera, t0).answer_at, t0 + 1000ms);  // another address waits only the delay
    // Once the queue is gone, a failure waits the plain delay again.
    EXPECT_EQ(guard.failed(kGuesser, t0 + 10s).answer_at, t0 + 11s);
}
