// Windows side of ConfinedDir. Every path is opened one name at a time with
// NtCreateFile relative to the handle of the folder above it, starting from
// the root's handle: nothing is looked up by name from the drive down, so a
// folder renamed or replaced meanwhile cannot redirect an operation.
//
// Names that Windows would take apart are refused before any system call: a
// backslash, a colon (drive prefix or data stream), a reserved device name
// (CON, NUL, COM1 ...), characters no Windows name holds, and a trailing dot
// or space (Win32 strips those, so "a.jpg." would alias "a.jpg").
//
// Links (reparse points of the name-surrogate kind: symbolic links, junctions,
// mount points) are opened as themselves and never passed through; whatever an
// operation finally opens is also checked to lie below the root by the path the
// system gives its handle.
#include <winsock2.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

#include "base/text.hpp"
#include "ftpd/confined_dir.hpp"
#include "ftpd/native_socket.hpp"
#include "platform/windows_text.hpp"

// What the Windows SDK leaves to the driver kit: two ntdll calls and their
// records, with the documented layouts.
extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apc, PVOID apc_context,
                                    PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                    FILE_INFORMATION_CLASS info_class, BOOLEAN single_entry,
                                    PUNICODE_STRING file_name, BOOLEAN restart_scan);
NTSTATUS NTAPI NtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io, PVOID info, ULONG length,
                                    FILE_INFORMATION_CLASS info_class);
}

#ifndef NT_SUCCESS
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace norvelle::ftpd {
namespace {

namespace win = platform::win;

// FILE_FULL_DIR_INFORMATION
struct FullDirEntry {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;  // the reparse tag, for a reparse point
    WCHAR FileName[1];
};
constexpr auto kFullDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(2);

// FILE_RENAME_INFORMATION: the new name relative to RootDirectory.
struct RenameInformation {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;
    WCHAR FileName[1];
};
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);

constexpr NTSTATUS status(unsigned long code) {
    return static_cast<NTSTATUS>(code);
}
constexpr NTSTATUS kNoMoreFiles = status(0x80000006);
constexpr NTSTATUS kFileIsADirectory = status(0xC00000BA);

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// NTFS allows 255 UTF-16 units in one name.
constexpr std::size_t kMaxNameUnits = 255;

ErrorKind kind_of_error(DWORD err) {
    switch (err) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ErrorKind::NotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_CANT_ACCESS_FILE:
        case ERROR_CANT_RESOLVE_FILENAME:
            return ErrorKind::PermissionDenied;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return ErrorKind::AlreadyExists;
        case ERROR_DIR_NOT_EMPTY:
            return ErrorKind::DirectoryNotEmpty;
        case ERROR_DIRECTORY:
            return ErrorKind::NotADirectory;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ErrorKind::InsufficientSpace;
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BAD_PATHNAME:
            return ErrorKind::InvalidName;
        default:
            return ErrorKind::LocalError;
    }
}

StorageError failure(ErrorKind kind, std::string_view what, std::string_view why) {
    std::string msg(what);
    msg += ": ";
    msg += why;
    return StorageError{kind, std::move(msg)};
}

StorageError from_win32(DWORD err, std::string_view what) {
    return failure(kind_of_error(err), what, win::error_text(err));
}

StorageError from_status(NTSTATUS s, std::string_view what) {
    const DWORD err = ::RtlNtStatusToDosError(s);
    // The Win32 code of "is a directory" is plain "access denied".
    const ErrorKind kind = s == kFileIsADirectory ? ErrorKind::IsADirectory : kind_of_error(err);
    return failure(kind, what, win::error_text(err));
}

StorageError link_refused(std::string_view what) {
    return failure(ErrorKind::PermissionDenied, what, "links are not followed");
}

StorageError outside_refused(std::string_view what) {
    return failure(ErrorKind::PermissionDenied, what, "the path leads outside the root");
}

// ---- names ----

// CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9 (also with the
// superscript digits 1 to 3), with or without an extension: Win32 opens the
// device instead of a file of that name.
bool is_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (iequals_ascii(base, device)) return true;
    if (base.size() < 4) return false;
    const std::string_view stem = base.substr(0, 3);
    if (!iequals_ascii(stem, "COM") && !iequals_ascii(stem, "LPT")) return false;
    const std::string_view digit = base.substr(3);
    if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";  // ¹ ² ³
}

// Why Windows cannot take name as one file name, or nothing when it can.
const char* name_problem(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return "a backslash is not allowed in a name";
    if (name.find(':') != std::string_view::npos) return "a colon (drive or stream) is not allowed in a name";
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || std::strchr("<>\"|?*", c))
            return "character not allowed in a name";
    if (name.back() == '.' || name.back() == ' ') return "a name cannot end in a dot or a space";
    if (is_device_name(name)) return "reserved device name";
    return nullptr;
}

// The FTP path as names below the root, ".." already taken back; or why not.
Outcome<std::vector<std::wstring>> split_path(std::string_view path, std::string_view what) {
    std::vector<std::wstring> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return outside_refused(what);
            parts.pop_back();
            continue;
        }
        if (const char* problem = name_problem(part)) return failure(ErrorKind::InvalidName, what, problem);
        auto wide = win::to_wide(part);
        if (!wide) return failure(ErrorKind::InvalidName, what, "the name is not valid UTF-8");
        if (wide->size() > kMaxNameUnits) return from_win32(ERROR_FILENAME_EXCED_RANGE, what);
        parts.push_back(std::move(*wide));
    }
    return parts;
}

// ---- handles ----

NTSTATUS nt_open(HANDLE parent, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                 ULONG options, win::Handle& out) {
    UNICODE_STRING us;
    us.Buffer = const_cast<wchar_t*>(name.c_str());
    us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &us, OBJ_CASE_INSENSITIVE, parent, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS s = ::NtCreateFile(
        &h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
        options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
    if (NT_SUCCESS(s)) out.reset(h);
    return s;
}

// A reparse point that stands for another name. A tag of 0 with the reparse
// attribute is what Wine shows for a Unix symbolic link.
bool is_link(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (IsReparseTagNameSurrogate(tag) || tag == 0);
}

// What cannot be asked is taken for a link: refused rather than passed through.
bool is_link(HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return true;
    return is_link(info.FileAttributes, info.ReparseTag);
}

// The path the system gives an open handle ("\\?\C:\Users\..."), without a
// trailing backslash; empty when it cannot tell.
std::wstring final_path(HANDLE h) {
    std::wstring out(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return {};
        if (n < out.size()) {
            out.resize(n);
            while (!out.empty() && out.back() == L'\\') out.pop_back();
            return out;
        }
        out.resize(n + 1);
    }
    return {};
}

bool same_text(const wchar_t* a, const wchar_t* b, std::size_t n) {
    return ::CompareStringOrdinal(a, static_cast<int>(n), b, static_cast<int>(n), TRUE) == CSTR_EQUAL;
}

Metadata metadata_from(std::uint64_t size, LARGE_INTEGER write_time, DWORD attributes, DWORD tag) {
    // FILETIME counts 100 ns steps from 1601-01-01; the Unix epoch is 11644473600 s later.
    constexpr std::int64_t kEpochShift = 116444736000000000LL;
    Metadata m;
    m.size = size;
    m.modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds((write_time.QuadPart - kEpochShift) * 100)));
    if (is_link(attributes, tag))
        m.kind = FileKind::Link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        m.kind = FileKind::Directory;
    else
        m.kind = FileKind::File;
    return m;
}

Outcome<Metadata> metadata_of(HANDLE h, std::string_view what) {
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) ||
        !::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return from_win32(::GetLastError(), what);
    return metadata_from(static_cast<std::uint64_t>(standard.EndOfFile.QuadPart), basic.LastWriteTime,
                         tag.FileAttributes, tag.ReparseTag);
}

// Walks a folder's entries (the handle's own enumeration, so the handle must
// not be shared); with a name, only that entry.
template <class Visit>
Outcome<void> for_each_entry(HANDLE dir, const std::wstring* only, std::string_view what, Visit visit) {
    std::unique_ptr<ULONGLONG[]> buffer(new ULONGLONG[64 * 1024 / sizeof(ULONGLONG)]);
    UNICODE_STRING filter{};
    if (only) {
        filter.Buffer = const_cast<wchar_t*>(only->c_str());
        filter.Length = filter.MaximumLength = static_cast<USHORT>(only->size() * sizeof(wchar_t));
    }
    for (bool first = true;; first = false) {
        IO_STATUS_BLOCK io{};
        const NTSTATUS s =
            ::NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buffer.get(), 64 * 1024,
                                   kFullDirectoryInformation, FALSE, only ? &filter : nullptr, first);
        if (s == kNoMoreFiles) return {};
        if (!NT_SUCCESS(s)) return from_status(s, what);
        const auto* base = reinterpret_cast<const char*>(buffer.get());
        for (std::size_t offset = 0;;) {
            const auto* e = reinterpret_cast<const FullDirEntry*>(base + offset);
            const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
            if (name != L"." && name != L"..")
                visit(name, metadata_from(static_cast<std::uint64_t>(e->EndOfFile.QuadPart), e->LastWriteTime,
                                          e->FileAttributes, e->EaSize));
            if (e->NextEntryOffset == 0) break;
            offset += e->NextEntryOffset;
        }
        if (only) return {};
    }
}

// The operating-system side of one ConfinedDir call: the root's handle and the
// checks every operation shares.
class ConfinedDirWindows {
  public:
    ConfinedDirWindows(HANDLE root, std::string_view what) : root_(root), what_(what) {}

    // The folder the given names lead to, opened afresh (the root included).
    Outcome<win::Handle> open_folder(const std::vector<std::wstring>& parts, std::size_t count) const {
        win::Handle dir;
        NTSTATUS s = nt_open(root_, std::wstring(), kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, dir);
        if (!NT_SUCCESS(s)) return from_status(s, what_);
        for (std::size_t i = 0; i < count; ++i) {
            win::Handle next;
            s = nt_open(dir.get(), parts[i], kFolderAccess, FILE_OPEN, FILE_DIRECTORY_FILE, next);
            if (!NT_SUCCESS(s)) return from_status(s, what_);
            if (is_link(next.get())) return link_refused(what_);
            dir = std::move(next);
        }
        return dir;
    }

    // The entry that the last name gives, in its opened folder. The folder is
    // checked first, so that nothing is ever created outside the root.
    Outcome<win::Handle> open_entry(const std::vector<std::wstring>& parts, ACCESS_MASK access,
                                    ULONG disposition, ULONG options) const {
        auto dir = open_folder(parts, parts.size() - 1);
        if (!dir) return dir.error();
        if (auto inside = check_inside(dir->get()); !inside) return inside.error();
        win::Handle entry;
        const NTSTATUS s = nt_open(dir->get(), parts.back(), access, disposition, options, entry);
        if (!NT_SUCCESS(s)) return from_status(s, what_);
        return entry;
    }

    // Whatever a link on the way could have led to: the handle's own path must
    // lie below the root's. (Where the system cannot name the root, only the
    // link checks on the way guard.)
    Outcome<void> check_inside(HANDLE h) const {
        if (!root_path_) root_path_ = final_path(root_);
        const std::wstring& root = *root_path_;
        if (root.empty()) return {};
        const std::wstring path = final_path(h);
        const bool inside = path.size() >= root.size() && same_text(path.data(), root.data(), root.size()) &&
                            (path.size() == root.size() || path[root.size()] == L'\\');
        if (!inside) return outside_refused(what_);
        return {};
    }

    std::string_view what() const { return what_; }

  private:
    HANDLE root_;
    std::string_view what_;
    mutable std::optional<std::wstring> root_path_;  // asked once per operation
};

}  // namespace

// ---- the upload pump's socket calls ----

namespace {

// Whether the socket has something to read within millis; SOCKET_ERROR on failure.
int readable(SOCKET sock, long millis) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock, &set);
    timeval tv{millis / 1000, (millis % 1000) * 1000};
    return ::select(0, &set, nullptr, nullptr, &tv);
}

}  // namespace

// The socket is a blocking one (the event loop's completion port owns its
// overlapped reads), so recv runs only once select has seen data.
Received receive_now(platform::NativeSocket socket, std::span<char> buffer) {
    const SOCKET sock = static_cast<SOCKET>(socket);
    const int ready = readable(sock, 0);
    if (ready == SOCKET_ERROR)
        return Received{Received::Status::Failed, 0, win::error_text(::WSAGetLastError())};
    if (ready == 0) return Received{Received::Status::Empty, 0, {}};
    const int chunk = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
    const int n = ::recv(sock, buffer.data(), chunk, 0);
    if (n > 0) return Received{Received::Status::Data, static_cast<std::size_t>(n), {}};
    if (n == 0) return Received{Received::Status::End, 0, {}};
    const int err = ::WSAGetLastError();
    if (err == WSAEWOULDBLOCK || err == WSAEINTR) return Received{Received::Status::Empty, 0, {}};
    return Received{Received::Status::Failed, 0, win::error_text(err)};
}

bool wait_readable(platform::NativeSocket socket, std::chrono::milliseconds limit) {
    return readable(static_cast<SOCKET>(socket), static_cast<long>(limit.count())) > 0;
}

bool native_reads_leave_event_loop() {
    return false;
}

// ---- ConfinedFile ----

ConfinedFile::~ConfinedFile() {
    if (fd_ != platform::kNoFile) ::CloseHandle(fd_);
}

ConfinedFile& ConfinedFile::operator=(ConfinedFile&& o) noexcept {
    if (this != &o) {
        if (fd_ != platform::kNoFile) ::CloseHandle(fd_);
        fd_ = o.fd_;
        o.fd_ = platform::kNoFile;
    }
    return *this;
}

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

}  // namespace

Outcome<std::size_t> ConfinedFile::read_at(std::span<char> buf, std::uint64_t offset) {
    OVERLAPPED at = at_offset(offset);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buf.size(), 1u << 30));
    if (!::ReadFile(fd_, buf.data(), want, &n, &at)) {
        const DWORD err = ::GetLastError();
        if (err == ERROR_HANDLE_EOF) return std::size_t{0};
        return from_win32(err, "read");
    }
    return static_cast<std::size_t>(n);
}

Outcome<void> ConfinedFile::write_all_at(std::span<const char> data, std::uint64_t offset) {
    while (!data.empty()) {
        OVERLAPPED at = at_offset(offset);
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!::WriteFile(fd_, data.data(), want, &n, &at)) return from_win32(::GetLastError(), "write");
        data = data.subspan(n);
        offset += n;
    }
    return {};
}

Outcome<std::uint64_t> ConfinedFile::size() {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(fd_, &size)) return from_win32(::GetLastError(), "stat");
    return static_cast<std::uint64_t>(size.QuadPart);
}

// ---- ConfinedDir ----

Result<std::shared_ptr<ConfinedDir>> ConfinedDir::open(const std::filesystem::path& root) {
    const auto refused = [] { return fail(win::error_text(ERROR_DIRECTORY)); };
    // The root's entry in its folder, as a look by name sees it (a drive's
    // root has none)...
    WIN32_FIND_DATAW entry;
    HANDLE find =
        ::FindFirstFileExW(root.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find != INVALID_HANDLE_VALUE) {
        ::FindClose(find);
        if (is_link(entry.dwFileAttributes, entry.dwReserved0)) return refused();
    }
    // ...and the folder opened as itself, which no later change of names can swap.
    win::Handle dir(::CreateFileW(root.c_str(), kFolderAccess | SYNCHRONIZE, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!dir) return fail(win::last_error_text());
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!::GetFileInformationByHandleEx(dir.get(), FileAttributeTagInfo, &info, sizeof info))
        return fail(win::last_error_text());
    if (is_link(info.FileAttributes, info.ReparseTag) || !(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return refused();
    return std::shared_ptr<ConfinedDir>(new ConfinedDir(root, dir.release()));
}

ConfinedDir::~ConfinedDir() {
    ::CloseHandle(fd_);
}

Outcome<Metadata> ConfinedDir::metadata(std::string_view path) {
    const ConfinedDirWindows os(fd_, "stat");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return metadata_of(fd_, os.what());
    auto entry = os.open_entry(*parts, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!entry) return entry.error();
    if (is_link(entry->get()) || os.check_inside(entry->get())) return metadata_of(entry->get(), os.what());
    // Opened through a link the system followed (Wine's view of a Unix link):
    // described from its folder's entry, without touching what it points to.
    auto dir = os.open_folder(*parts, parts->size() - 1);
    if (!dir) return dir.error();
    std::optional<Metadata> found;
    auto listed = for_each_entry(dir->get(), &parts->back(), os.what(),
                                 [&](std::wstring_view, const Metadata& m) { found = m; });
    if (!listed) return listed.error();
    if (!found || found->kind != FileKind::Link) return outside_refused(os.what());
    return *found;
}

// The folder's own enumeration, a buffer of entries at a time: next() hands
// them out from the buffer and asks the system for more once it is used up.
struct ConfinedListing::State {
    win::Handle dir;
    std::unique_ptr<ULONGLONG[]> buffer{new ULONGLONG[kListBufferBytes / sizeof(ULONGLONG)]};
    std::size_t offset = 0;  // of the next entry in the buffer
    bool filled = false;     // the buffer holds entries not yet handed out
    bool first = true;       // the next query restarts the enumeration
    bool done = false;
    static constexpr ULONG kListBufferBytes = 64 * 1024;
};

ConfinedListing::ConfinedListing(std::unique_ptr<State> state) : state_(std::move(state)) {}
ConfinedListing::~ConfinedListing() = default;
ConfinedListing::ConfinedListing(ConfinedListing&&) noexcept = default;
ConfinedListing& ConfinedListing::operator=(ConfinedListing&&) noexcept = default;

Outcome<ConfinedListing> ConfinedDir::open_listing(std::string_view path) {
    const ConfinedDirWindows os(fd_, "list");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    auto dir = os.open_folder(*parts, parts->size());
    if (!dir) return dir.error();
    if (auto inside = os.check_inside(dir->get()); !inside) return inside.error();
    auto state = std::make_unique<ConfinedListing::State>();
    state->dir = std::move(*dir);
    return ConfinedListing(std::move(state));
}

Outcome<std::vector<DirEntry>> ConfinedListing::next(std::size_t max) {
    State& st = *state_;
    std::vector<DirEntry> out;
    while (out.size() < max && !st.done) {
        if (!st.filled) {
            IO_STATUS_BLOCK io{};
            const NTSTATUS s = ::NtQueryDirectoryFile(st.dir.get(), nullptr, nullptr, nullptr, &io,
                                                      st.buffer.get(), State::kListBufferBytes,
                                                      kFullDirectoryInformation, FALSE, nullptr, st.first);
            st.first = false;
            if (s == kNoMoreFiles) {
                st.done = true;
                break;
            }
            if (!NT_SUCCESS(s)) return from_status(s, "list");
            st.offset = 0;
            st.filled = true;
        }
        const auto* e =
            reinterpret_cast<const FullDirEntry*>(reinterpret_cast<const char*>(st.buffer.get()) + st.offset);
        const std::wstring_view name(e->FileName, e->FileNameLength / sizeof(wchar_t));
        if (name != L"." && name != L"..")
            out.push_back(
                DirEntry{win::to_utf8(name), metadata_from(static_cast<std::uint64_t>(e->EndOfFile.QuadPart),
                                                           e->LastWriteTime, e->FileAttributes, e->EaSize)});
        if (e->NextEntryOffset == 0)
            st.filled = false;
        else
            st.offset += e->NextEntryOffset;
    }
    return out;
}

Outcome<void> ConfinedDir::check_dir(std::string_view path) {
    const ConfinedDirWindows os(fd_, "change directory");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    auto dir = os.open_folder(*parts, parts->size());
    if (!dir) return dir.error();
    return os.check_inside(dir->get());
}

Outcome<ConfinedFile> ConfinedDir::open_read(std::string_view path) {
    const ConfinedDirWindows os(fd_, "open");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return failure(ErrorKind::IsADirectory, os.what(), "the root is a folder");
    auto entry =
        os.open_entry(*parts, FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!entry) return entry.error();
    if (is_link(entry->get())) return link_refused(os.what());
    if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
    return ConfinedFile(entry->release());
}

Outcome<ConfinedFile> ConfinedDir::open_write(std::string_view path, UploadStart start,
                                              std::uint64_t& start_offset) {
    const ConfinedDirWindows os(fd_, "open");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return failure(ErrorKind::InvalidName, os.what(), "the root is a folder");
    // Resuming far into a file that does not exist is refused, not created.
    const bool must_exist = start.mode == UploadStart::Mode::At && start.offset > 0;
    const ULONG disposition = must_exist                             ? FILE_OPEN
                              : start.mode == UploadStart::Mode::New ? FILE_CREATE
                                                                     : FILE_OPEN_IF;
    auto entry =
        os.open_entry(*parts, FILE_WRITE_DATA | FILE_READ_ATTRIBUTES, disposition, FILE_NON_DIRECTORY_FILE);
    if (!entry) {
        if (entry.error().kind == ErrorKind::NotFound && start.mode == UploadStart::Mode::At)
            return failure(ErrorKind::NotFound, "restart offset", entry.error().message);
        return entry.error();
    }
    // Checked before anything is cut: a replaced upload truncates only a file of the root's own.
    if (is_link(entry->get())) return link_refused(os.what());
    if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
    if (start.mode == UploadStart::Mode::Replace) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(entry->get(), FileEndOfFileInfo, &end, sizeof end))
            return from_win32(::GetLastError(), os.what());
    }
    ConfinedFile file(entry->release());
    auto size = file.size();
    if (!size) return size.error();
    auto offset = upload_offset(start, *size);
    if (!offset) return offset.error();
    start_offset = *offset;
    return file;
}

namespace {

// Marks an opened entry for deletion; it goes when its last handle closes.
Outcome<void> delete_entry(HANDLE h, std::string_view what) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition))
        return from_win32(::GetLastError(), what);
    return {};
}

}  // namespace

// A link is removed as itself, never what it points to.
Outcome<void> ConfinedDir::remove_file(std::string_view path) {
    const ConfinedDirWindows os(fd_, "delete");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return failure(ErrorKind::InvalidName, os.what(), "the root cannot be deleted");
    auto entry = os.open_entry(*parts, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!entry) return entry.error();
    if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
    return delete_entry(entry->get(), os.what());
}

Outcome<void> ConfinedDir::remove_dir(std::string_view path) {
    const ConfinedDirWindows os(fd_, "remove directory");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return failure(ErrorKind::InvalidName, os.what(), "the root cannot be removed");
    auto entry = os.open_entry(*parts, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!entry) return entry.error();
    if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
    return delete_entry(entry->get(), os.what());
}

Outcome<void> ConfinedDir::make_dir(std::string_view path) {
    const ConfinedDirWindows os(fd_, "make directory");
    auto parts = split_path(path, os.what());
    if (!parts) return parts.error();
    if (parts->empty()) return failure(ErrorKind::AlreadyExists, os.what(), "the root exists");
    auto dir = os.open_folder(*parts, parts->size() - 1);
    if (!dir) return dir.error();
    if (auto inside = os.check_inside(dir->get()); !inside) return inside.error();
    win::Handle made;
    const NTSTATUS s =
        nt_open(dir->get(), parts->back(), FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE, made);
    if (!NT_SUCCESS(s)) return from_status(s, os.what());
    return {};
}

namespace {

// A rename below the root; `replace` says whether an entry of the new name gives way.
Outcome<void> rename_below(HANDLE root, std::string_view from, std::string_view to, bool replace) {
    const ConfinedDirWindows os(root, "rename");
    auto source = split_path(from, os.what());
    if (!source) return source.error();
    auto target = split_path(to, os.what());
    if (!target) return target.error();
    if (source->empty() || target->empty())
        return failure(ErrorKind::InvalidName, os.what(), "the root cannot move");
    auto entry = os.open_entry(*source, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!entry) return entry.error();
    if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
    auto dir = os.open_folder(*target, target->size() - 1);
    if (!dir) return dir.error();
    if (auto inside = os.check_inside(dir->get()); !inside) return inside.error();

    // The new name is given relative to the target folder's handle.
    const std::wstring& name = target->back();
    const std::size_t bytes = offsetof(RenameInformation, FileName) + name.size() * sizeof(wchar_t);
    std::unique_ptr<ULONGLONG[]> buffer(new ULONGLONG[bytes / sizeof(ULONGLONG) + 1]());
    auto* info = reinterpret_cast<RenameInformation*>(buffer.get());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = dir->get();
    info->FileNameLength = static_cast<ULONG>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), info->FileNameLength);
    IO_STATUS_BLOCK io{};
    const NTSTATUS s =
        ::NtSetInformationFile(entry->get(), &io, info, static_cast<ULONG>(bytes), kRenameInformation);
    if (!NT_SUCCESS(s)) return from_status(s, os.what());
    return {};
}

}  // namespace

Outcome<void> ConfinedDir::rename(std::string_view from, std::string_view to) {
    return rename_below(fd_, from, to, true);
}

// The system refuses a taken name within the rename itself.
Outcome<void> ConfinedDir::rename_new(std::string_view from, std::string_view to) {
    return rename_below(fd_, from, to, false);
}

// One file is one volume and one file index, whichever name reached it.
Outcome<bool> ConfinedDir::same_file(std::string_view a, std::string_view b) {
    const ConfinedDirWindows os(fd_, "stat");
    BY_HANDLE_FILE_INFORMATION info[2]{};
    const std::string_view paths[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        auto parts = split_path(paths[i], os.what());
        if (!parts) return parts.error();
        win::Handle opened;
        HANDLE h = fd_;
        if (!parts->empty()) {
            auto entry = os.open_entry(*parts, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
            if (!entry) return entry.error();
            if (auto inside = os.check_inside(entry->get()); !inside) return inside.error();
            opened = std::move(*entry);
            h = opened.get();
        }
        if (!::GetFileInformationByHandle(h, &info[i])) return from_win32(::GetLastError(), os.what());
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}

}  // namespace norvelle::ftpd
