#pragma once
// Failed logins per peer address, so that guessing passwords stays slow and
// stops: an address with too many failures within a window is refused for a
// while. The right camera on another address is never affected. The table is
// bounded: when it is full, the entry seen longest ago makes room.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

namespace norvelle::ftpd {

class LoginGuard {
  public:
    using Clock = std::chrono::steady_clock;
    using Address = boost::asio::ip::address;

    struct Policy {
        std::size_t failures;               // this many within the window...
        std::chrono::milliseconds window;   // ...refuse the address...
        std::chrono::milliseconds lockout;  // ...for this long
        std::size_t addresses;              // most addresses remembered at once
        std::chrono::milliseconds delay;    // a failure is answered this late...
        std::chrono::milliseconds gap;      // ...and this long after the address's last one
    };
    explicit LoginGuard(Policy policy) : policy_(policy) {}

    // Whether the address is refused now.
    bool refused(const Address& address, Clock::time_point now);
    // Counts a failure: when to answer it (the answers to one address come one
    // gap apart however many connections it guesses on), and whether the
    // address is refused from now on.
    struct Verdict {
        Clock::time_point answer_at;
        bool refused;
    };
    Verdict failed(const Address& address, Clock::time_point now);

  private:
    struct Entry {
        std::deque<Clock::time_point> failures;  // within the window, oldest first
        Clock::time_point refused_until{};
        Clock::time_point last_seen{};
        Clock::time_point next_answer{};
    };
    void forget_old(Entry& e, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    Policy policy_;
    std::mutex mutex_;
    std::map<Address, Entry> entries_;
};

}  // namespace norvelle::ftpd
