#pragma once
// A counting semaphore for tasks: acquire() suspends the task until a permit
// is free; the permit lives in a Permit object and returns when it is dropped.
#include <cstddef>
#include <utility>

#include "runtime/waiter_list.hpp"

namespace norvelle::rt {

class AsyncSemaphore {
  public:
    explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}

    class [[nodiscard]] Permit {
      public:
        Permit() = default;
        explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->give_back();
        }

      private:
        AsyncSemaphore* owner_ = nullptr;
    };

    template <class Token = asio::use_awaitable_t<>>
    auto async_acquire(Token&& token = Token{}) {
        return asio::async_initiate<Token, void(error_code, Permit)>(
            [this](auto handler) {
                std::lock_guard lock(waiters_.mutex());
                if (free_ > 0) {
                    --free_;
                    Waiters::deliver(std::move(handler), error_code{}, Permit(this));
                } else {
                    waiters_.park(std::move(handler));
                }
            },
            token);
    }

    std::size_t available() {
        std::lock_guard lock(waiters_.mutex());
        return free_;
    }

  private:
    void give_back() {
        std::lock_guard lock(waiters_.mutex());
        // The permit passes straight to the oldest waiter.
        if (waiters_.empty())
            ++free_;
        else
            waiters_.complete_one(Permit(this));
    }

    using Waiters = detail::WaiterList<Permit>;
    Waiters waiters_;
    std::size_t free_;
};

}  // namespace norvelle::rt
