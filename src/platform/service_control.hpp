#pragma once
// The stop signal of one running intake: a stop flag that every part of the
// run watches, and a registry of network sockets that are shut down on stop so
// that a blocked read or write of the forward client ends at once.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "platform/native_handle.hpp"
#include "runtime/stop_flag.hpp"

namespace norvelle {

inline constexpr const char* kStoppedError = "転送サービスを停止しました";

class ServiceControl {
  public:
    rt::StopFlag& stop_flag() { return stopped_; }
    bool is_stopped() const { return stopped_.is_stopped(); }
    // Waits until the stop; completes at once when already stopped.
    rt::Task<void> wait_stopped() { co_await stopped_.async_wait(rt::use_task); }

    // Sets the flag, wakes every waiter, then shuts down every registered socket
    // in both directions (errors of that shutdown are ignored). Sets the flag first,
    // so whoever sees a socket fail afterwards also sees the stop.
    void stop();

    // Enters a duplicate of a connected socket's descriptor, so that stop() can
    // break a blocked read or write of its user. After the stop nothing can be
    // registered: the socket is shut down and the stop error returned.
    Status register_socket(platform::NativeSocket socket);
    // Closes every duplicate and empties the registry (the end of every job).
    void close_sockets();
    // The stop error when stopped, success otherwise.
    Status ensure_running() const;
    std::size_t registered_count();

    ServiceControl() = default;
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

  private:
    rt::StopFlag stopped_;
    std::mutex sockets_mutex_;
    std::vector<platform::NativeSocket> sockets_;
};

}  // namespace norvelle
