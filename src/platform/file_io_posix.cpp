#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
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

namespace {

// The log's file, appended to through a handle that never follows a link.
class SystemAppendFile final : public AppendFile {
  public:
    SystemAppendFile() = default;
    ~SystemAppendFile() override { close(); }
    SystemAppendFile(const SystemAppendFile&) = delete;
    SystemAppendFile& operator=(const SystemAppendFile&) = delete;

    std::string open(const fs::path& file, bool& refused) override;
    void close() override;
    bool is_open() const override;
    bool write(const char* data, std::size_t size) override;
    std::uint64_t size() const override;

  private:
    int fd_ = -1;
};

std::string SystemAppendFile::open(const fs::path& file, bool& refused) {
    close();
    refused = false;
    // O_NOFOLLOW: a link in the file's place fails (ELOOP) instead of being
    // written through; O_NONBLOCK: a FIFO there does not hold the open.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        const int err = errno;
        refused = err == ELOOP || err == EISDIR || err == ENXIO;
        return refused ? "the log file's name is a link or not a regular file" : std::strerror(err);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        refused = true;
        return "the log file's name is a link or not a regular file";
    }
    // The log names cameras' addresses, user names and files: it is the
    // user's alone, like the settings, whatever the umask.
    ::fchmod(fd, S_IRUSR | S_IWUSR);
    fd_ = fd;
    return {};
}
void SystemAppendFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
bool SystemAppendFile::is_open() const {
    return fd_ >= 0;
}
bool SystemAppendFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
std::uint64_t SystemAppendFile::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}
}  // namespace

std::unique_ptr<AppendFile> make_append_file() {
    return std::make_unique<SystemAppendFile>();
}

}  // namespace norvelle
