#pragma once
// The stop signal of one running intake: a stop flag that every part of the
// run watches, and a registry of network sockets that are shut down on stop so
// that a blocked read or write of the forward client ends at once.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "result.hpp"
#include "runtime/stop_flag.hpp"

namespace norvelle {

class ServiceControl {
public:
    using SocketId = std::uint64_t;

    rt::StopFlag& stop_flag() { return stopped_; }
    bool is_stopped() const { return stopped_.is_stopped(); }
    // Waits until the stop; completes at once when already stopped.
    rt::Task<void> wait_stopped() { co_await stopped_.async_wait(rt::use_task); }

    // Sets the flag, wakes every waiter, then shuts down every registered socket
    // in both directions (errors of that shutdown are ignored). Sets the flag first,
    // so whoever sees a socket fail afterwards also sees the stop.
    void stop();

    // Enters a duplicate of a connected socket's descriptor. The duplicate is
    // closed when the socket is unregistered or the registry is destroyed.
    // Fails when the duplication fails.
    Result<SocketId> register_socket(int fd);
    // Removes and closes the duplicate.
    void unregister_socket(SocketId id);
    std::size_t registered_count();

    ServiceControl() = default;
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

private:
    rt::StopFlag stopped_;
    std::mutex sockets_mutex_;
    std::map<SocketId, int> sockets_;
    SocketId next_id_ = 1;
};

}  // namespace norvelle
