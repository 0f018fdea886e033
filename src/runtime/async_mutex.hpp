#pragma once
// A mutex for tasks: lock() suspends the task instead of blocking its thread.
// Waiters get the lock in arrival order; ownership lives in a Guard.
#include <utility>

#include "runtime/waiter_list.hpp"

namespace norvelle::rt {

class AsyncMutex {
  public:
    class [[nodiscard]] Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { release(); }
        bool owns_lock() const { return owner_ != nullptr; }
        void release() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

      private:
        AsyncMutex* owner_ = nullptr;
    };

    template <class Token = asio::use_awaitable_t<>>
    auto async_lock(Token&& token = Token{}) {
        return asio::async_initiate<Token, void(error_code, Guard)>(
            [this](auto handler) {
                std::lock_guard lock(waiters_.mutex());
                if (!locked_) {
                    locked_ = true;
                    Waiters::deliver(std::move(handler), error_code{}, Guard(this));
                } else {
                    waiters_.park(std::move(handler));
                }
            },
            token);
    }

    Task<Guard> lock() { co_return co_await async_lock(use_task); }

    // For tests and assertions only.
    bool is_locked() {
        std::lock_guard lock(waiters_.mutex());
        return locked_;
    }

  private:
    void unlock() {
        std::lock_guard lock(waiters_.mutex());
        // Ownership passes straight to the next waiter, so nobody can overtake it.
        if (waiters_.empty())
            locked_ = false;
        else
            waiters_.complete_one(Guard(this));
    }

    using Waiters = detail::WaiterList<Guard>;
    Waiters waiters_;
    bool locked_ = false;
};

}  // namespace norvelle::rt
