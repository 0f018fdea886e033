/*
 * Keeps duplicated socket descriptors under one mutex so that a stop can shut them down, and
 * refuses new ones once stopped.
 */
#include "service_control.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>

namespace norvelle {

ServiceControl::~ServiceControl() {
    for (int fd : sockets_) ::close(fd);
}

void ServiceControl::stop() {
    stopped_.stop();
    std::lock_guard lock(sockets_mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
}

Status ServiceControl::register_socket(int fd) {
    std::lock_guard lock(sockets_mutex_);
    // stop() sets the flag before it takes this lock, so a socket registered around that moment
    // either meets the flag here or is already listed when stop() walks the sockets.
    if (stopped_.is_stopped()) {
        ::shutdown(fd, SHUT_RDWR);
        return fail(kStoppedError);
    }
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(std::strerror(errno));
    sockets_.push_back(dup);
    return {};
}

void ServiceControl::close_sockets() {
    std::lock_guard lock(sockets_mutex_);
    for (int fd : sockets_) ::close(fd);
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
