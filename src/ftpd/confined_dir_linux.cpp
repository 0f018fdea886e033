// Linux side of ConfinedDir: openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
// does the confinement in the kernel; kernels without it (before 5.6, or
// seccomp filters that refuse it) get a component walk with O_NOFOLLOW.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ftpd/confined_dir.hpp"
#include "ftpd/native_socket.hpp"

namespace norvelle::ftpd {

namespace {

std::atomic<bool> g_openat2_missing{false};

std::string_view strip_root(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return path;
}

StorageError from_errno(int err, std::string_view what) {
    ErrorKind kind;
    switch (err) {
        case ENOENT:
            kind = ErrorKind::NotFound;
            break;
        case EACCES:
        case EPERM:
        case EXDEV:  // RESOLVE_BENEATH: the path would leave the root
        case ELOOP:  // a link where none may be
        case ENXIO:  // a FIFO nobody reads from, opened without waiting
            kind = ErrorKind::PermissionDenied;
            break;
        case EEXIST:
            kind = ErrorKind::AlreadyExists;
            break;
        case ENOTEMPTY:
            kind = ErrorKind::DirectoryNotEmpty;
            break;
        case ENOTDIR:
            kind = ErrorKind::NotADirectory;
            break;
        case EISDIR:
            kind = ErrorKind::IsADirectory;
            break;
        case ENOSPC:
        case EDQUOT:
            kind = ErrorKind::InsufficientSpace;
            break;
        case ENAMETOOLONG:
        case EINVAL:
        case EBUSY:
            kind = ErrorKind::InvalidName;
            break;
        default:
            kind = ErrorKind::LocalError;
            break;
    }
    std::string msg(what);
    msg += ": ";
    msg += std::strerror(err);
    return StorageError{kind, std::move(msg)};
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }

  private:
    int fd_;
};

// Splits "a/b/c" into ("a/b", "c"); the last component must be an entry name.
bool split_parent(std::string_view path, std::string_view& parent, std::string_view& name) {
    path = strip_root(path);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        parent = {};
        name = path;
    } else {
        parent = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
    return !name.empty() && name != "." && name != "..";
}

std::string c_string(std::string_view s) {
    return std::string(s.empty() ? "." : s);
}

Metadata from_stat(const struct stat& st) {
    Metadata m;
    m.size = static_cast<std::uint64_t>(st.st_size);
    m.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (S_ISDIR(st.st_mode))
        m.kind = FileKind::Directory;
    else if (S_ISLNK(st.st_mode))
        m.kind = FileKind::Link;
    else
        m.kind = FileKind::File;
    return m;
}

}  // namespace

int open_beneath_walk(int dir_fd, std::string_view path, int flags, unsigned mode) {
    path = strip_root(path);
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto part = path.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    // stack[0] is the root; ".." pops, and popping the root is refused.
    std::vector<Fd> stack;
    stack.emplace_back(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (stack.back().get() < 0) return -errno;
    const std::size_t n = parts.size();
    for (std::size_t k = 0; k < n; ++k) {
        const bool last = k + 1 == n;
        if (parts[k] == "..") {
            if (stack.size() == 1) return -EXDEV;
            stack.pop_back();
            continue;
        }
        const std::string name(parts[k]);
        if (last) {
            int fd = ::openat(stack.back().get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd >= 0 ? fd : -errno;
        }
        int fd = ::openat(stack.back().get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return -errno;
        stack.emplace_back(fd);
    }
    // The path named a directory already open (the root or one reached by "..").
    int fd = ::openat(stack.back().get(), ".", flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
}

int open_beneath(int dir_fd, std::string_view path, int flags, unsigned mode) {
    if (!g_openat2_missing.load(std::memory_order_relaxed)) {
        struct open_how how {};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string p = c_string(strip_root(path));
        long fd;
        do {
            fd = ::syscall(SYS_openat2, dir_fd, p.c_str(), &how, sizeof how);
        } while (fd < 0 && errno == EAGAIN);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != ENOSYS && errno != EPERM) return -errno;
        if (errno == ENOSYS) g_openat2_missing.store(true, std::memory_order_relaxed);
        // EPERM may also come from a seccomp filter: let the walk decide.
    }
    return open_beneath_walk(dir_fd, path, flags, mode);
}

// ---- the upload pump's socket calls ----

Received receive_now(platform::NativeSocket socket, std::span<char> buffer) {
    const ssize_t n = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return Received{Received::Status::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return Received{Received::Status::End, 0, {}};
    if (errno == EINTR) return Received{Received::Status::Interrupted, 0, {}};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Received{Received::Status::Empty, 0, {}};
    return Received{Received::Status::Failed, 0, std::strerror(errno)};
}

bool wait_readable(platform::NativeSocket socket, std::chrono::milliseconds limit) {
    pollfd p{socket, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

bool native_reads_leave_event_loop() {
    return true;
}

// ---- ConfinedFile ----

ConfinedFile::~ConfinedFile() {
    if (fd_ >= 0) ::close(fd_);
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

Outcome<std::size_t> ConfinedFile::read_at(std::span<char> buf, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return from_errno(errno, "read");
    }
}

Outcome<void> ConfinedFile::write_all_at(std::span<const char> data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return from_errno(errno, "write");
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Outcome<std::uint64_t> ConfinedFile::size() {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return from_errno(errno, "stat");
    return static_cast<std::uint64_t>(st.st_size);
}

// ---- ConfinedDir ----

Result<std::shared_ptr<ConfinedDir>> ConfinedDir::open(const std::filesystem::path& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return fail(std::strerror(ENOTDIR));
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(std::strerror(errno));
    return std::shared_ptr<ConfinedDir>(new ConfinedDir(root, fd));
}

ConfinedDir::~ConfinedDir() {
    ::close(fd_);
}

Outcome<Metadata> ConfinedDir::metadata(std::string_view path) {
    // Links that stay inside the root are followed; one that leads outside is
    // described as a link without touching its target.
    Fd fd(open_beneath(fd_, path, O_PATH, 0));
    struct stat st;
    if (fd.get() >= 0) {
        if (::fstat(fd.get(), &st) != 0) return from_errno(errno, "stat");
        return from_stat(st);
    }
    const int err = -fd.get();
    std::string_view parent, name;
    if ((err == EXDEV || err == ELOOP) && split_parent(path, parent, name)) {
        Fd dir(open_beneath(fd_, parent, O_PATH | O_DIRECTORY, 0));
        const std::string n(name);
        if (dir.get() >= 0 && ::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return from_stat(st);
    }
    return from_errno(err, "stat");
}

struct ConfinedListing::State {
    DIR* dir = nullptr;
    ~State() {
        if (dir) ::closedir(dir);
    }
};

ConfinedListing::ConfinedListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConfinedListing::~ConfinedListing() = default;
ConfinedListing::ConfinedListing(ConfinedListing&&) noexcept = default;
ConfinedListing& ConfinedListing::operator=(ConfinedListing&&) noexcept = default;

Outcome<ConfinedListing> ConfinedDir::open_listing(std::string_view path) {
    int fd = open_beneath(fd_, path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return from_errno(-fd, "list");
    auto state = std::make_unique<ConfinedListing::State>();
    state->dir = ::fdopendir(fd);
    if (!state->dir) {
        const int err = errno;
        ::close(fd);
        return from_errno(err, "list");
    }
    return ConfinedListing(std::move(state));
}

Outcome<std::vector<DirEntry>> ConfinedListing::next(std::size_t max) {
    std::vector<DirEntry> out;
    DIR* dir = state_->dir;
    while (out.size() < max) {
        errno = 0;
        const struct dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) return from_errno(errno, "list");
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
        out.push_back(DirEntry{e->d_name, from_stat(st)});
    }
    return out;
}

Outcome<void> ConfinedDir::check_dir(std::string_view path) {
    Fd fd(open_beneath(fd_, path, O_PATH | O_DIRECTORY, 0));
    if (fd.get() < 0) return from_errno(-fd.get(), "change directory");
    return {};
}

// Files are opened without blocking and their type checked before any use: a
// FIFO in the folder would otherwise hold the open (and the session, and the
// stop) until some writer or reader came along. Regular files ignore the flag.
Outcome<ConfinedFile> ConfinedDir::open_read(std::string_view path) {
    int fd = open_beneath(fd_, path, O_RDONLY | O_NONBLOCK, 0);
    if (fd < 0) return from_errno(-fd, "open");
    ConfinedFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return from_errno(errno, "open");
    if (S_ISDIR(st.st_mode)) return from_errno(EISDIR, "open");
    if (!S_ISREG(st.st_mode)) return from_errno(EACCES, "open");
    return file;
}

Outcome<ConfinedFile> ConfinedDir::open_write(std::string_view path, UploadStart start,
                                              std::uint64_t& start_offset) {
    std::string_view parent, name;
    if (!split_parent(path, parent, name)) return from_errno(EINVAL, "open");
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK;
    if (start.mode == UploadStart::Mode::Replace) flags |= O_TRUNC;
    if (start.mode == UploadStart::Mode::New) flags |= O_EXCL;  // a link of that name counts as taken
    // Resuming far into a file that does not exist is refused, not created.
    if (start.mode == UploadStart::Mode::At && start.offset > 0) flags &= ~O_CREAT;
    int fd = open_beneath(fd_, path, flags, 0666);
    if (fd < 0) {
        if (-fd == ENOENT && start.mode == UploadStart::Mode::At) return from_errno(ENOENT, "restart offset");
        return from_errno(-fd, "open");
    }
    ConfinedFile file(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return from_errno(errno, "open");
    if (S_ISDIR(st.st_mode)) return from_errno(EISDIR, "open");
    if (!S_ISREG(st.st_mode)) return from_errno(EACCES, "open");
    auto size = file.size();
    if (!size) return size.error();
    auto offset = upload_offset(start, *size);
    if (!offset) return offset.error();
    start_offset = *offset;
    return file;
}

Outcome<void> ConfinedDir::remove_file(std::string_view path) {
    std::string_view parent, name;
    if (!split_parent(path, parent, name)) return from_errno(EINVAL, "delete");
    Fd dir(open_beneath(fd_, parent, O_PATH | O_DIRECTORY, 0));
    if (dir.get() < 0) return from_errno(-dir.get(), "delete");
    if (::unlinkat(dir.get(), std::string(name).c_str(), 0) != 0) return from_errno(errno, "delete");
    return {};
}

Outcome<void> ConfinedDir::remove_dir(std::string_view path) {
    std::string_view parent, name;
    if (!split_parent(path, parent, name)) return from_errno(EINVAL, "remove directory");
    Fd dir(open_beneath(fd_, parent, O_PATH | O_DIRECTORY, 0));
    if (dir.get() < 0) return from_errno(-dir.get(), "remove directory");
    if (::unlinkat(dir.get(), std::string(name).c_str(), AT_REMOVEDIR) != 0)
        return from_errno(errno, "remove directory");
    return {};
}

Outcome<void> ConfinedDir::make_dir(std::string_view path) {
    std::string_view parent, name;
    if (!split_parent(path, parent, name)) return from_errno(EINVAL, "make directory");
    Fd dir(open_beneath(fd_, parent, O_PATH | O_DIRECTORY, 0));
    if (dir.get() < 0) return from_errno(-dir.get(), "make directory");
    if (::mkdirat(dir.get(), std::string(name).c_str(), 0777) != 0)
        return from_errno(errno, "make directory");
    return {};
}

namespace {

// The folders of both ends of a rename, opened below the root, and the two names in them.
struct RenameEnds {
    Fd from_dir, to_dir;
    std::string from_name, to_name;
};

Outcome<RenameEnds> rename_ends(int root, std::string_view from, std::string_view to) {
    std::string_view p1, n1, p2, n2;
    if (!split_parent(from, p1, n1) || !split_parent(to, p2, n2)) return from_errno(EINVAL, "rename");
    RenameEnds ends{Fd(open_beneath(root, p1, O_PATH | O_DIRECTORY, 0)), Fd(), std::string(n1),
                    std::string(n2)};
    if (ends.from_dir.get() < 0) return from_errno(-ends.from_dir.get(), "rename");
    ends.to_dir = Fd(open_beneath(root, p2, O_PATH | O_DIRECTORY, 0));
    if (ends.to_dir.get() < 0) return from_errno(-ends.to_dir.get(), "rename");
    return ends;
}

}  // namespace

Outcome<void> ConfinedDir::rename(std::string_view from, std::string_view to) {
    auto ends = rename_ends(fd_, from, to);
    if (!ends) return ends.error();
    if (::renameat(ends->from_dir.get(), ends->from_name.c_str(), ends->to_dir.get(),
                   ends->to_name.c_str()) != 0)
        return from_errno(errno, "rename");
    return {};
}

Outcome<void> ConfinedDir::rename_new(std::string_view from, std::string_view to) {
    auto ends = rename_ends(fd_, from, to);
    if (!ends) return ends.error();
    const int d1 = ends->from_dir.get(), d2 = ends->to_dir.get();
    const char* n1 = ends->from_name.c_str();
    const char* n2 = ends->to_name.c_str();
    if (::renameat2(d1, n1, d2, n2, RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return from_errno(errno, "rename");
    // A file system that cannot refuse in the rename itself (some FUSE and
    // network ones): the name is taken first by creating it, which only one
    // caller can, and the rename then replaces only that empty file. A crash
    // in between leaves it empty, which no reader takes for a picture.
    const int made =
        ::openat(d2, n2, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (made < 0) return from_errno(errno, "rename");
    ::close(made);
    if (::renameat(d1, n1, d2, n2) != 0) {
        const int err = errno;
        ::unlinkat(d2, n2, 0);
        return from_errno(err, "rename");
    }
    return {};
}

Outcome<bool> ConfinedDir::same_file(std::string_view a, std::string_view b) {
    struct stat sa, sb;
    for (auto [path, st] : {std::pair{a, &sa}, std::pair{b, &sb}}) {
        Fd fd(open_beneath(fd_, path, O_PATH, 0));
        if (fd.get() < 0) return from_errno(-fd.get(), "stat");
        if (::fstat(fd.get(), st) != 0) return from_errno(errno, "stat");
    }
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace norvelle::ftpd
