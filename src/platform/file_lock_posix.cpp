#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/file_lock.hpp"

namespace norvelle::platform {

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& file) {
    // Read-only: a file open for writing would keep its file system from being
    // remounted read-only, and the lock needs no more.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(std::generic_category().message(errno));
    // flock belongs to the open file, so a second open in this process conflicts too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return std::optional<FileLock>();
        return fail(std::generic_category().message(e));
    }
    return std::optional<FileLock>(FileLock(fd));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNoFile) ::close(handle_);
        handle_ = other.handle_;
        other.handle_ = kNoFile;
    }
    return *this;
}

FileLock::~FileLock() {
    if (handle_ != kNoFile) ::close(handle_);
}

}  // namespace norvelle::platform
