/*
 * Keeps duplicates of sockets in use so that a stop from another thread can break their blocked
 * calls. Stopping only shuts them down; the duplicates stay open until close_sockets or the
 * destructor closes them.
 */
#include "platform/service_control.hpp"

#include "platform/tcp_socket.hpp"

namespace norvelle {

ServiceControl::~ServiceControl() {
    for (auto socket : sockets_) platform::close_socket(socket);
}

void ServiceControl::stop() {
    stopped_.stop();
    std::lock_guard lock(sockets_mutex_);
    for (auto socket : sockets_) platform::shutdown_socket(socket);
}

Status ServiceControl::register_socket(platform::NativeSocket socket) {
    std::lock_guard lock(sockets_mutex_);
    // Tested under the lock because stop() sets the flag before taking it: a socket is either
    // refused here or already listed when stop() walks the registry.
    if (stopped_.is_stopped()) {
        platform::shutdown_socket(socket);
        return fail(kStoppedError);
    }
    auto dup = platform::duplicate_socket(socket);
    if (!dup) return std::move(dup).error();
    sockets_.push_back(*dup);
    return {};
}

void ServiceControl::close_sockets() {
    std::lock_guard lock(sockets_mutex_);
    for (auto socket : sockets_) platform::close_socket(socket);
    sockets_.clear();
}

Status ServiceControl::ensure_running() const {
    if (stopped_.is_stopped()) return fail(kStoppedError);
    return {};
}

std::size_t ServiceControl::registered_count() {
    std::lock_guard lock(sockets_mutex_);
    return sockets_.size();
}

}  // namespace norvelle
