#pragma once
// A single-permit wake-up: notify wakes one waiter, or, when nobody waits,
// stores one permit that the next wait takes at once. Permits do not add up.
#include "runtime/waiter_list.hpp"

namespace norvelle::rt {

class WakeupSignal {
  public:
    void notify() {
        std::lock_guard lock(waiters_.mutex());
        if (!waiters_.complete_one()) permit_ = true;
    }

    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = Token{}) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                std::lock_guard lock(waiters_.mutex());
                if (permit_) {
                    permit_ = false;
                    Waiters::deliver(std::move(handler), error_code{});
                } else {
                    waiters_.park(std::move(handler));
                }
            },
            token);
    }

  private:
    using Waiters = detail::WaiterList<>;
    Waiters waiters_;
    bool permit_ = false;
};

}  // namespace norvelle::rt
