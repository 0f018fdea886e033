#pragma once
// A periodic tick whose first tick fires at once. A tick that comes late does
// not make up for the ones it missed: the next tick is the next whole period
// after now, counted from the start.
#include <chrono>

#include "runtime/asio.hpp"

namespace norvelle::rt {

class PeriodicTick {
  public:
    using Clock = std::chrono::steady_clock;

    PeriodicTick(Executor ex, Clock::duration period)
        : timer_(std::move(ex)), period_(period), next_(Clock::now()) {}

    Task<void> next() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(use_task);
        const auto now = Clock::now();
        next_ += period_;
        if (next_ <= now) next_ += period_ * ((now - next_) / period_ + 1);
    }

  private:
    asio::steady_timer timer_;
    Clock::duration period_;
    Clock::time_point next_;
};

}  // namespace norvelle::rt
