#pragma once
// A boolean that goes from false to true once and wakes every waiter.
// A waiter that starts after the stop completes at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <vector>

#include "runtime/waiter_list.hpp"

namespace norvelle::rt {

class StopFlag {
  public:
    bool is_stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Sets the flag and wakes every waiter, async and blocking. Later calls do nothing.
    void stop() {
        {
            std::lock_guard lock(waiters_.mutex());
            if (stopped_.exchange(true, std::memory_order_acq_rel)) return;
            waiters_.complete_all();
        }
        blocking_.notify_all();
    }

    template <class Token = asio::use_awaitable_t<>>
    auto async_wait(Token&& token = Token{}) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                std::lock_guard lock(waiters_.mutex());
                if (is_stopped())
                    Waiters::deliver(std::move(handler), error_code{});
                else
                    waiters_.park(std::move(handler));
            },
            token);
    }

    // For blocking threads: waits up to timeout, true when stopped.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock lock(waiters_.mutex());
        return blocking_.wait_for(lock, timeout, [&] { return is_stopped(); });
    }

  private:
    using Waiters = detail::WaiterList<>;
    std::atomic<bool> stopped_{false};
    Waiters waiters_;
    std::condition_variable blocking_;
};

}  // namespace norvelle::rt
