#include "ftpd/login_guard.hpp"

#include <algorithm>

namespace norvelle::ftpd {

void LoginGuard::forget_old(Entry& e, Clock::time_point now) const {
    std::erase_if(e.tried, [&](const Tried& t) { return now - t.last >= policy_.window; });
}

bool LoginGuard::refused(const Address& address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    return it != entries_.end() && now < it->second.refused_until;
}

LoginGuard::Verdict LoginGuard::failed(const Address& address, Attempt attempt, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end()) {
        make_room(now);
        it = entries_.emplace(address, Entry{}).first;
    }
    Entry& e = it->second;
    e.last_seen = now;
    forget_old(e, now);
    auto same =
        std::find_if(e.tried.begin(), e.tried.end(), [&](const Tried& t) { return t.attempt == attempt; });
    if (same != e.tried.end()) {
        // A camera trying its one wrong password again tells nothing new.
        same->last = now;
    } else {
        e.tried.push_back({attempt, now});
    }
    if (e.tried.size() >= policy_.failures) {
        e.refused_until = now + policy_.lockout;
        e.tried.clear();
    }
    const Clock::time_point answer_at = std::max(now + policy_.delay, e.next_answer);
    e.next_answer = answer_at + policy_.gap;
    return {answer_at, now < e.refused_until};
}

void LoginGuard::make_room(Clock::time_point now) {
    if (entries_.size() < policy_.addresses) return;
    // First whatever no longer counts, then the entry seen longest ago.
    for (auto it = entries_.begin(); it != entries_.end();) {
        forget_old(it->second, now);
        if (it->second.tried.empty() && now >= it->second.refused_until)
            it = entries_.erase(it);
        else
            ++it;
    }
    if (entries_.size() < policy_.addresses) return;
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.last_seen < oldest->second.last_seen) oldest = it;
    entries_.erase(oldest);
}

void KnownUploaders::uploaded(const Address& address) {
    std::lock_guard lock(mutex_);
    auto it = latest_.find(address);
    if (it == latest_.end()) {
        if (capacity_ == 0) return;
        if (latest_.size() >= capacity_) {
            auto oldest = latest_.begin();
            for (auto e = latest_.begin(); e != latest_.end(); ++e)
                if (e->second < oldest->second) oldest = e;
            latest_.erase(oldest);
        }
        it = latest_.emplace(address, 0).first;
    }
    it->second = ++uploads_;
}

bool KnownUploaders::known(const Address& address) const {
    std::lock_guard lock(mutex_);
    return latest_.contains(address);
}

}  // namespace norvelle::ftpd
