#include "service_control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace norvelle {

ServiceControl::~ServiceControl() {
    for (auto& [id, fd] : sockets_) ::close(fd);
}

void ServiceControl::stop() {
    stopped_.stop();
    std::lock_guard lock(sockets_mutex_);
    for (auto& [id, fd] : sockets_) ::shutdown(fd, SHUT_RDWR);
}

Result<ServiceControl::SocketId> ServiceControl::register_socket(int fd) {
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(std::strerror(errno));
    std::lock_guard lock(sockets_mutex_);
    // A socket registered after the stop is shut down at once, so it cannot block.
    if (stopped_.is_stopped()) ::shutdown(dup, SHUT_RDWR);
    const SocketId id = next_id_++;
    sockets_.emplace(id, dup);
    return id;
}

void ServiceControl::unregister_socket(SocketId id) {
    std::lock_guard lock(sockets_mutex_);
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return;
    ::close(it->second);
    sockets_.erase(it);
}

std::size_t ServiceControl::registered_count() {
    std::lock_guard lock(sockets_mutex_);
    return sockets_.size();
}

}  // namespace norvelle
