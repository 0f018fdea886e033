/*
 * Answers questions about files, the process and the machine with direct POSIX calls, and provides
 * the read-only file object. That object owns one descriptor: opening checks the type on the
 * descriptor itself, reads name their offset, and a move empties the source so that a single owner
 * closes it. The type queries look at the name without following a link, while the stamp by path
 * follows it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/files.hpp"

namespace norvelle::platform {

namespace {

FileStamp stamp_from(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::string errno_text(int err) {
    return std::strerror(err);
}

}  // namespace

std::variant<FileStamp, StampError> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    // ENOTDIR means a part of the path is not a folder: with a regular file a, asking for a/b
    // gives Missing, while a refused permission gives Other.
    if (::stat(file.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? StampError::Missing : StampError::Other;
    return stamp_from(st);
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

bool process_running(std::uint32_t pid) {
    // kill takes 0 and negative numbers as groups of processes, so neither may reach it:
    // 4294967295 would become -1 with a 32-bit pid_t.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 checks only; EPERM means the process exists but is someone else's.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for an unknown value. Both factors are widened before multiplying, so
    // 2097152 pages of 4096 bytes give 8589934592 even where long has 32 bits.
    if (pages <= 0 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != kNoFile) ::close(handle_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoFile)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, or its descriptor would leak when the handle is
        // overwritten.
        if (handle_ != kNoFile) ::close(handle_);
        handle_ = std::exchange(other.handle_, kNoFile);
    }
    return *this;
}

Result<FileStamp> ReadOnlyFile::stamp() const {
    struct stat st {};
    if (::fstat(handle_, &st) != 0) return fail(errno_text(errno));
    return stamp_from(st);
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t size) const {
    // Such an offset would turn negative in the cast to off_t; no file reaches that far, so it
    // counts as the end of the file.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::pread(handle_, into, size, static_cast<off_t>(offset));
        // A short count is passed on as it is; a caller that needs all the bytes must ask again
        // from offset + n.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(errno_text(errno));
    }
}

std::uint64_t raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // If the system refuses, limit keeps its old value: soft 1024 and hard 4096 return 4096 on
    // success and 1024 on refusal.
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    // No limit is reported as the largest number, since 0 already stands for an unknown one.
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

EntryType entry_type(const std::filesystem::path& path) {
    struct stat st;
    // Any failure of lstat counts as Missing, not only an absent name.
    if (::lstat(path.c_str(), &st) != 0) return EntryType::Missing;
    if (S_ISLNK(st.st_mode)) return EntryType::Link;
    if (S_ISDIR(st.st_mode)) return EntryType::Folder;
    if (S_ISREG(st.st_mode)) return EntryType::File;
    return EntryType::Other;
}

EntryType entry_type(const std::filesystem::directory_entry& entry) {
    std::error_code ec;
    const auto status = entry.symlink_status(ec);
    if (ec) return EntryType::Missing;
    if (std::filesystem::is_symlink(status)) return EntryType::Link;
    if (std::filesystem::is_directory(status)) return EntryType::Folder;
    if (std::filesystem::is_regular_file(status)) return EntryType::File;
    return EntryType::Other;
}

Result<ReadOnlyFile, OpenFailure> open_regular_file(const std::filesystem::path& file) {
    // O_NOFOLLOW: a symbolic link is never read through; O_NONBLOCK: opening a
    // FIFO does not wait for a writer (it is then refused as not regular).
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // ELOOP is what O_NOFOLLOW yields for a link in the last component, so that case is marked
        // as not regular.
        return OpenFailure(errno_text(err), err == ELOOP);
    }
    // Owned from here on, so the refusals below close the descriptor.
    ReadOnlyFile opened(fd);
    struct stat st {};
    // Asks the open descriptor and not the name, so the type belongs to the very file that will be
    // read, even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return OpenFailure(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return OpenFailure("not a regular file", true);
    return std::move(opened);
}

Status link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace norvelle::platform
