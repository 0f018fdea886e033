#pragma once
// Failed logins per peer address, so that guessing passwords stays slow and
// stops: an address that tried too many different wrong logins within a
// window is refused for a while. A camera that only repeats its one wrong
// password (cameras retry on their own, ten times in about ten seconds) is
// slowed like every failure but never refused, so it logs in as soon as its
// password is put right. The right camera on another address is never affected.
//
// What is kept of a wrong login is a short keyed digest of its user name and
// password, never the password: the key is made at random with the guard and
// held nowhere else, so a guesser can neither find passwords that share a
// digest (and would count as one) nor learn a password from the table. Each
// address keeps fewer digests than the failures that refuse it, and the table
// holds at most Policy::addresses addresses: when it is full, the entry seen
// longest ago makes room.
//
// The table lives with its server: a new run of the service starts with an
// empty one, so a restart ends every lockout, and so does a change of the
// login, which takes effect only with a new run.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "tls/tls.hpp"

namespace norvelle::ftpd {

class LoginGuard {
  public:
    using Clock = std::chrono::steady_clock;
    using Address = boost::asio::ip::address;

    struct Policy {
        std::size_t failures;               // this many different wrong logins within the window...
        std::chrono::milliseconds window;   // ...refuse the address...
        std::chrono::milliseconds lockout;  // ...for this long
        std::size_t addresses;              // most addresses remembered at once
        std::chrono::milliseconds delay;    // a failure is answered this late...
        std::chrono::milliseconds gap;      // ...and this long after the address's last one
    };
    explicit LoginGuard(Policy policy) : policy_(policy), key_(tls::DigestKey::random()) {}

    // What the guard keeps of one login: the same user name and password give
    // the same value for the life of this guard, and nothing else does.
    using Attempt = std::uint64_t;
    Attempt attempt(std::string_view user, std::string_view password) const {
        return key_.digest({user, password});
    }

    // Whether the address is refused now.
    bool refused(const Address& address, Clock::time_point now);
    // Counts a failure: when to answer it (the answers to one address come one
    // gap apart however many connections it guesses on), and whether the
    // address is refused from now on. A login the address already got wrong
    // within the window is answered as late, but counts only once.
    struct Verdict {
        Clock::time_point answer_at;
        bool refused;
    };
    Verdict failed(const Address& address, Attempt attempt, Clock::time_point now);

  private:
    struct Tried {
        Attempt attempt;
        Clock::time_point last;  // its latest failure
    };
    struct Entry {
        // The different wrong logins within the window; fewer than
        // Policy::failures, since that many refuse the address and are forgotten.
        std::vector<Tried> tried;
        Clock::time_point refused_until{};
        Clock::time_point last_seen{};
        Clock::time_point next_answer{};
    };
    void forget_old(Entry& e, Clock::time_point now) const;
    void make_room(Clock::time_point now);

    Policy policy_;
    const tls::DigestKey key_;
    std::mutex mutex_;
    std::map<Address, Entry> entries_;
};

// The addresses that completed an upload in this run, for which the server
// keeps some connections (ServerOptions::connections_kept_for_uploaders). It
// holds at most `capacity` addresses: when it is full, the one whose latest
// upload is the oldest makes room. Like the guard, it lives with its server.
class KnownUploaders {
  public:
    using Address = boost::asio::ip::address;

    explicit KnownUploaders(std::size_t capacity) : capacity_(capacity) {}
    void uploaded(const Address& address);
    bool known(const Address& address) const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t uploads_ = 0;
    std::map<Address, std::uint64_t> latest_;  // the number of each address's latest upload
};

}  // namespace norvelle::ftpd
