/*
 * Reads, writes and renames whole files through POSIX descriptors, reporting failures with the
 * system's text for errno. A new file is filled, flushed and closed by one call, and a second call
 * renames it and then flushes the target's folder; durable replacement depends on that order.
 * Descriptors sit in a small owner, so an early return closes them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/file_io.hpp"

namespace norvelle {
namespace fs = std::filesystem;

std::string system_error_text(int err) {
    return std::strerror(err);
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Status write_new_file_synced(const fs::path& file, std::string_view data) {
    Fd f{::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (f.fd < 0) return fail(system_error_text(errno));
    const char* p = data.data();
    std::size_t left = data.size();
    // write may take fewer bytes than asked, so the pointer and the count move on by what it took:
    // 4 of 10 bytes leaves 6 to send from p + 4.
    while (left > 0) {
        const ssize_t n = ::write(f.fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(f.fd) != 0) return fail(system_error_text(errno));
    // f gives up the descriptor first, so its destructor cannot close the same number again and
    // the result of close can still be reported.
    const int fd = std::exchange(f.fd, -1);
    if (::close(fd) != 0) return fail(system_error_text(errno));
    return {};
}

Status rename_synced(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(system_error_text(errno));
    const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
    Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (d.fd >= 0) ::fsync(d.fd);  // best effort: some file systems refuse to sync a folder
    return {};
}

Result<std::string> read_whole_file(const fs::path& file, bool* missing) {
    if (missing) *missing = false;
    Fd f{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) {
        if (missing) *missing = (errno == ENOENT);
        return fail(system_error_text(errno));
    }
    std::string out;
    struct stat st {};
    // The size is only a hint for reserving memory; the loop below reads until 0, so a file that
    // grows meanwhile is still read to its end.
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace norvelle
