#pragma once
// A bounded multi-producer channel with a waiting send and a non-waiting offer.
#include <atomic>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <optional>

#include "base/result.hpp"
#include "runtime/asio.hpp"
#include "runtime/wakeup_signal.hpp"

namespace norvelle::rt {

inline constexpr const char* kChannelFull = "no available capacity";
inline constexpr const char* kChannelClosed = "channel closed";

template <class T>
class BoundedChannel {
  public:
    BoundedChannel(Executor ex, std::size_t capacity)
        : channel_(std::move(ex), capacity), capacity_(capacity) {}

    // Waits for room. Fails only when the channel is closed.
    Task<Status> send(T value) {
        ++held_;
        auto [ec] = co_await channel_.async_send(error_code{}, std::move(value), asio::as_tuple(use_task));
        if (ec) {
            --held_;
            co_return fail(kChannelClosed);
        }
        sent_.notify();
        co_return Status{};
    }

    // Hands the value over only if there is room now; on failure the value stays with the caller.
    Status offer(T&& value) {
        if (!channel_.is_open()) return fail(kChannelClosed);
        ++held_;
        if (!channel_.try_send(error_code{}, std::move(value))) {
            --held_;
            return channel_.is_open() ? fail(kChannelFull) : fail(kChannelClosed);
        }
        sent_.notify();
        return {};
    }

    // The next value, or nothing once the channel is closed and drained.
    Task<std::optional<T>> receive() {
        auto [ec, value] = co_await channel_.async_receive(asio::as_tuple(use_task));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) co_return std::nullopt;
        --held_;
        co_return std::optional<T>(std::move(value));
    }

    // A value that is ready now, without waiting.
    std::optional<T> try_receive() {
        std::optional<T> out;
        channel_.try_receive([&](error_code ec, T value) {
            if (!ec) out.emplace(std::move(value));
        });
        if (out) --held_;
        return out;
    }

    bool ready() const { return channel_.ready(); }
    // Given after every value that went in. A consumer that also waits for other
    // things waits on this signal instead of racing a receive (a receive that
    // loses a race may already hold a value), then takes values with try_receive.
    WakeupSignal& sent_signal() { return sent_; }

    // Whether an offer would find a free place now (it may be gone a moment later).
    bool has_room() const { return held_.load() < capacity_; }
    void close() { channel_.close(); }
    bool is_open() const { return channel_.is_open(); }

  private:
    asio::experimental::concurrent_channel<void(error_code, T)> channel_;
    std::size_t capacity_;
    std::atomic<std::size_t> held_{0};  // values sent (or being sent) and not yet received
    WakeupSignal sent_;
};

}  // namespace norvelle::rt
