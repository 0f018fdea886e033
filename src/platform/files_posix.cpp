/*
 * Answers questions about files, folders and the process through POSIX calls, turning errno into
 * the small enums and results the callers see. The free functions keep no state between calls;
 * only ReadOnlyFile holds a descriptor, which it closes when destroyed. Stat results pass through
 * stamp_from and type_of, so stamps and kinds mean the same whichever call produced them. Where a
 * path could change underfoot, a folder or file is opened first and then examined through its
 * descriptor, not by looking the path up again.
 */
#include <dirent.h>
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

// The nanoseconds count forward from the whole second, also before 1970: half a second before the
// epoch is -1 seconds and 500000000 nanoseconds.
FileStamp stamp_from(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                     static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::string errno_text(int err) {
    return std::strerror(err);
}

// Link can only come out when the mode was read without following links (lstat, or fstatat with
// AT_SYMLINK_NOFOLLOW); a plain stat reports the target's mode.
EntryType type_of(mode_t mode) {
    if (S_ISLNK(mode)) return EntryType::Link;
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    return EntryType::Other;
}

// What a listing's own type says; Missing when it does not say (then a look at
// the name tells).
EntryType type_of_listed(unsigned char d_type) {
    switch (d_type) {
        case DT_LNK:
            return EntryType::Link;
        case DT_DIR:
            return EntryType::Folder;
        case DT_REG:
            return EntryType::File;
        case DT_UNKNOWN:
            return EntryType::Missing;
        default:
            return EntryType::Other;
    }
}

// Closes a listing whichever way its walk ends.
struct ClosedAtEnd {
    DIR* dir;
    // After fdopendir this closes the underlying descriptor as well, so list_folder must not close
    // it again.
    ~ClosedAtEnd() { ::closedir(dir); }
};

}  // namespace

std::variant<FileStamp, StampError> stamp_of(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? StampError::Missing : StampError::Other;
    return stamp_from(st);
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

bool process_running(std::uint32_t pid) {
    // kill gives pids below 1 another meaning: 0 addresses the caller's own process group, and
    // 4294967295 would be cast to -1, which addresses every process it may signal.
    if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
    // Signal 0 checks only; EPERM means the process exists but is someone else's.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it cannot tell, which must not reach the unsigned product
    // below.
    if (pages <= 0 || page_size <= 0) return 0;
    // Widened before multiplying: 1048576 pages of 4096 bytes are 4 GiB, too much for a 32-bit
    // long.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != kNoFile) ::close(handle_);
}

// The source is left with kNoFile, so its destructor closes nothing and the descriptor has one
// owner.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoFile)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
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
    // An offset beyond off_t would turn negative in the cast; no file reaches that far, so it
    // counts as the end of the file.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::size_t{0};
    for (;;) {
        const ssize_t n = ::pread(handle_, into, size, static_cast<off_t>(offset));
        // May be fewer bytes than asked for; only 0 for a nonzero size means the end. A read
        // interrupted by a signal before it got anything is repeated.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(errno_text(errno));
    }
}

std::uint64_t raise_open_file_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // limit changes only if the system accepted the new value, so the result is what is in
        // force: soft 1024 and hard 4096 give 4096, or 1024 if refused.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

EntryType entry_type(const std::filesystem::path& path) {
    struct stat st;
    // Every failure counts as Missing here, a denied folder on the way included; name_stamp tells
    // the two apart.
    if (::lstat(path.c_str(), &st) != 0) return EntryType::Missing;
    return type_of(st.st_mode);
}

NameStamp name_stamp(const std::filesystem::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return NameStamp{errno == ENOENT || errno == ENOTDIR ? EntryType::Missing : EntryType::Other, {}};
    return NameStamp{type_of(st.st_mode), stamp_from(st)};
}

std::variant<FolderListing, StampError> list_folder(const std::filesystem::path& folder,
                                                    const WantsStamp& wants_stamp) {
    // O_NOFOLLOW: a link put where the folder was is not listed through.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Opening a link with these flags fails with ELOOP or ENOTDIR, so a link is Missing just like
    // a file in the folder's place.
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? StampError::Missing
                                                                     : StampError::Other;
    FolderListing out;
    struct stat st {};
    // Taken before the first name is read: a name added during the walk can then show as a later
    // folder time than the stamp returned.
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return StampError::Other;
    }
    out.stamp = stamp_from(st);
    // On success the stream owns fd; on failure fd is still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return StampError::Other;
    }
    const ClosedAtEnd closed{dir};
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno separates them. It
        // is cleared on each round because the calls further down may have set it.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) return StampError::Other;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        ListedName listed{std::string(name), type_of_listed(entry->d_type), std::nullopt};
        // Missing is only a mark for "not told" here: the lookup below replaces it or drops the
        // name, so it never gets into the result.
        const bool unknown = listed.type == EntryType::Missing;
        if (unknown || (listed.type == EntryType::File && wants_stamp(listed.name))) {
            // Relative to the open folder: one name to look up, and no link on the way.
            if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                listed.type = EntryType::Other;
            } else {
                listed.type = type_of(st.st_mode);
                // For a type the listing gave, wants_stamp has already said yes; only a name of
                // unknown type is asked about now, so each name is asked about at most once.
                if (listed.type == EntryType::File && (!unknown || wants_stamp(listed.name)))
                    listed.stamp = stamp_from(st);
            }
        }
        out.names.push_back(std::move(listed));
    }
    return out;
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
        // Saved first: strerror may change errno, and the order in which the two arguments are
        // evaluated is not fixed.
        const int err = errno;
        return OpenFailure(errno_text(err), err == ELOOP);
    }
    // Owns fd from here on, so the refusals below close it. The checks look at the open file
    // itself, so replacing the name meanwhile changes nothing.
    ReadOnlyFile opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return OpenFailure(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return OpenFailure("not a regular file", true);
    return std::move(opened);
}

FolderCheck folder_below(const std::filesystem::path& root, const std::filesystem::path& folder) {
    // By names alone: for root /a/b, /a/b/c/../d gives "d", /a/x gives "../x" (Outside) and the
    // root itself gives ".", which the loop skips. Empty when no relative path exists, as between
    // an absolute and a relative one.
    const auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == "..") return FolderCheck::Outside;
    const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (top < 0) return errno == ENOENT ? FolderCheck::Missing : FolderCheck::Other;
    // at is the one descriptor open at any time: each step opens the next folder before closing
    // the one it was opened from.
    int at = top;
    FolderCheck out = FolderCheck::Folder;
    for (const auto& part : relative) {
        if (part == "." || part.empty()) continue;
        // One name at a time, each relative to the folder opened before it, so
        // no link anywhere on the way is followed.
        const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            // The open error alone does not separate a link from a file, so the name is looked at
            // without following it. A real folder that would not open, for lack of permission for
            // instance, is Other.
            struct stat st {};
            if (err == ENOENT)
                out = FolderCheck::Missing;
            else if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                out = FolderCheck::Other;
            else
                out = S_ISLNK(st.st_mode)   ? FolderCheck::Link
                      : S_ISDIR(st.st_mode) ? FolderCheck::Other
                                            : FolderCheck::NotFolder;
            ::close(at);
            return out;
        }
        ::close(at);
        at = next;
    }
    ::close(at);
    return out;
}

bool is_volume_root(const std::filesystem::path& folder) {
    struct stat own {};
    struct stat above {};
    if (::stat(folder.c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return false;
    // Both numbers are needed, as inodes are unique only within one device: on ext4 the top folder
    // is inode 2, so a disk mounted directly below "/" can share its inode number but not its
    // device.
    if (::stat((folder / "..").c_str(), &above) != 0) return false;
    // "/" is its own parent, whatever the path that led there.
    return own.st_dev == above.st_dev && own.st_ino == above.st_ino;
}

bool select_in_file_manager(const std::filesystem::path&) {
    return false;  // no file manager request that all desktops here share
}

Status link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // link fails with EEXIST when the new name is taken, so an existing file is never replaced.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace norvelle::platform
