#pragma once
// Parked asynchronous operations of a primitive (stop flag, signal, mutex),
// completed from any thread. Each waiter may be cancelled through its
// cancellation slot; completion and cancellation both go through the waiter's
// own executor, so a slot is only ever touched there. Waiters are coroutines
// spawned on a strand (TaskHandle::spawn does so).
#include <cstdint>
#include <list>
#include <mutex>
#include <tuple>
#include <utility>

#include "runtime/asio.hpp"

namespace norvelle::rt::detail {

template <class... Args>
class WaiterList {
  public:
    using Signature = void(error_code, Args...);
    using Handler = asio::any_completion_handler<Signature>;

    WaiterList() = default;
    WaiterList(const WaiterList&) = delete;
    WaiterList& operator=(const WaiterList&) = delete;

    // The lock every owner takes around its own state and these calls.
    std::mutex& mutex() { return mutex_; }

    bool empty() const { return entries_.empty(); }

    // Parks a waiter. Caller holds mutex().
    template <class H>
    void park(H&& handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        Executor ex = executor_of(handler);
        const std::uint64_t id = next_id_++;
        entries_.push_back(Entry{id, std::move(ex), Handler(std::forward<H>(handler))});
        if (slot.is_connected()) slot.template emplace<Canceller>(this, id);
    }

    // Completes the oldest waiter. Caller holds mutex(); returns false when none waits.
    template <class... Values>
    bool complete_one(Values&&... values) {
        if (entries_.empty()) return false;
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        post_completion(e.executor, std::move(e.handler), error_code{}, std::forward<Values>(values)...);
        return true;
    }

    // Completes every waiter with default values. Caller holds mutex().
    void complete_all() {
        while (complete_one(Args{}...)) {
        }
    }

    // Completes a handler that never parked (the operation was ready at once).
    template <class H, class... Values>
    static void deliver(H&& handler, error_code ec, Values&&... values) {
        Executor ex = executor_of(handler);
        post_completion(ex, Handler(std::forward<H>(handler)), ec, std::forward<Values>(values)...);
    }

  private:
    struct Entry {
        std::uint64_t id;
        Executor executor;
        Handler handler;
    };

    template <class H>
    static Executor executor_of(const H& handler) {
        return asio::get_associated_executor(handler, asio::system_executor());
    }

    // Always posted, never run inline: the caller holds the owner's lock. The
    // handler clears its own cancellation slot when it runs (coroutine handlers
    // do), so our canceller is removed on the waiter's executor.
    template <class... Values>
    static void post_completion(const Executor& ex, Handler h, error_code ec, Values&&... values) {
        asio::post(ex, [h = std::move(h), ec, ... vs = std::forward<Values>(values)]() mutable {
            std::move(h)(ec, std::move(vs)...);
        });
    }

    struct Canceller {
        Canceller(WaiterList* l, std::uint64_t i) : list(l), id(i) {}
        WaiterList* list;
        std::uint64_t id;
        void operator()(asio::cancellation_type type) const {
            if (type == asio::cancellation_type::none) return;
            std::lock_guard lock(list->mutex_);
            for (auto it = list->entries_.begin(); it != list->entries_.end(); ++it) {
                if (it->id != id) continue;
                Entry e = std::move(*it);
                list->entries_.erase(it);
                post_completion(e.executor, std::move(e.handler), asio::error::operation_aborted, Args{}...);
                return;
            }
        }
    };

    std::mutex mutex_;
    std::list<Entry> entries_;
    std::uint64_t next_id_ = 0;
};

}  // namespace norvelle::rt::detail
