#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "platform/windows_text.hpp"

namespace norvelle::platform {

namespace {
// FILETIME counts 100 ns steps since 1601-01-01; the Unix epoch is this many steps later.
constexpr std::int64_t kEpochSteps = 116'444'736'000'000'000LL;

FileStamp stamp_from(FILETIME written, DWORD size_high, DWORD size_low) {
    const std::int64_t steps =
        static_cast<std::int64_t>((static_cast<std::uint64_t>(written.dwHighDateTime) << 32) |
                                  written.dwLowDateTime) -
        kEpochSteps;
    std::int64_t secs = steps / 10'000'000;
    std::int64_t rest = steps % 10'000'000;
    if (rest < 0) rest += 10'000'000, --secs;
    return FileStamp{(static_cast<std::uint64_t>(size_high) << 32) | size_low, secs,
                     static_cast<std::uint32_t>(rest * 100)};
}

HANDLE as_handle(NativeFile f) {
    return static_cast<HANDLE>(f);
}

// `tag` is the reparse tag a listing gives (dwReserved0). Only name surrogates
// (symbolic links, junctions, mount points) lead elsewhere; a cloud file's
// placeholder is a reparse point too, but it is the file itself.
EntryType type_of(DWORD attributes, DWORD tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (IsReparseTagNameSurrogate(tag) || tag == 0))
        return EntryType::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Folder;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryType::Other;
    return EntryType::File;
}

bool is_dot_name(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Closes a listing whichever way its walk ends.
struct ClosedAtEnd {
    HANDLE find;
    ~ClosedAtEnd() { ::FindClose(find); }
};

}  // namespace

std::variant<FileStamp, StampError> stamp_of(const std::filesystem::path& file) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = ::GetLastError();
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? StampError::Missing
                                                                      : StampError::Other;
    }
    return stamp_from(data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow);
}

std::uint32_t process_id() {
    return static_cast<std::uint32_t>(::GetCurrentProcessId());
}

bool process_running(std::uint32_t pid) {
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

std::uint64_t physical_memory_bytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status)) return 0;
    return status.ullTotalPhys;
}

ReadOnlyFile::~ReadOnlyFile() {
    if (handle_ != kNoFile) ::CloseHandle(as_handle(handle_));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoFile)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != kNoFile) ::CloseHandle(as_handle(handle_));
        handle_ = std::exchange(other.handle_, kNoFile);
    }
    return *this;
}

Result<FileStamp> ReadOnlyFile::stamp() const {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(as_handle(handle_), &info)) return fail(win::last_error_text());
    return stamp_from(info.ftLastWriteTime, info.nFileSizeHigh, info.nFileSizeLow);
}

Result<std::size_t> ReadOnlyFile::read_at(std::uint64_t offset, void* into, std::size_t size) const {
    // A synchronous handle with an OVERLAPPED position reads at that offset and
    // leaves no shared file pointer behind.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (!::ReadFile(as_handle(handle_), into, want, &got, &at)) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_HANDLE_EOF) return std::size_t{0};
        return fail(win::error_text(e));
    }
    return static_cast<std::size_t>(got);
}

std::uint64_t raise_open_file_limit() {
    return 0;  // sockets and kernel handles have no per-process limit worth raising
}

EntryType entry_type(const std::filesystem::path& path) {
    WIN32_FIND_DATAW entry;
    HANDLE h = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (h == INVALID_HANDLE_VALUE) return EntryType::Missing;
    ::FindClose(h);
    return type_of(entry.dwFileAttributes, entry.dwReserved0);
}

NameStamp name_stamp(const std::filesystem::path& path) {
    // The attributes and times of the name itself: a link is not followed. Its
    // reparse tag, which tells a link from a placeholder, only a listing gives.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD e = ::GetLastError();
        return NameStamp{
            e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? EntryType::Missing : EntryType::Other,
            {}};
    }
    const EntryType type = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                               ? entry_type(path)
                               : type_of(data.dwFileAttributes, 0);
    return NameStamp{type, stamp_from(data.ftLastWriteTime, data.nFileSizeHigh, data.nFileSizeLow)};
}

std::variant<FolderListing, StampError> list_folder(const std::filesystem::path& folder,
                                                    const WantsStamp& wants_stamp) {
    // A pattern below a junction would list its target: the folder is looked
    // at first, and a link where it was is not listed.
    const NameStamp own = name_stamp(folder);
    if (own.type == EntryType::Other) return StampError::Other;
    if (own.type != EntryType::Folder) return StampError::Missing;
    FolderListing out;
    out.stamp = own.stamp;
    WIN32_FIND_DATAW entry;
    HANDLE h = ::FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                  nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_FILE_NOT_FOUND) return out;  // a drive's root with nothing in it
        return e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY ? StampError::Missing : StampError::Other;
    }
    const ClosedAtEnd closed{h};
    do {
        if (is_dot_name(entry.cFileName)) continue;
        ListedName listed{entry.cFileName, type_of(entry.dwFileAttributes, entry.dwReserved0), std::nullopt};
        // The listing carries each file's size and time: no look at the file itself.
        if (listed.type == EntryType::File && wants_stamp(listed.name))
            listed.stamp = stamp_from(entry.ftLastWriteTime, entry.nFileSizeHigh, entry.nFileSizeLow);
        out.names.push_back(std::move(listed));
    } while (::FindNextFileW(h, &entry));
    if (::GetLastError() != ERROR_NO_MORE_FILES) return StampError::Other;
    return out;
}

EntryType entry_type(const std::filesystem::directory_entry& entry) {
    // The library's cached type follows links here: ask the system.
    return entry_type(entry.path());
}

Result<ReadOnlyFile, OpenFailure> open_regular_file(const std::filesystem::path& file) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself
    // instead of its target, so it is seen below and refused.
    win::Handle h(
        ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) {
        const DWORD e = ::GetLastError();
        // A folder cannot be opened without backup semantics: it says "access denied".
        const DWORD attributes = ::GetFileAttributesW(file.c_str());
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
        return OpenFailure(win::error_text(e), folder);
    }
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) return OpenFailure("not a regular file", true);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
        return OpenFailure(win::last_error_text());
    if (tag.FileAttributes &
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))
        return OpenFailure("not a regular file", true);
    return ReadOnlyFile(h.release());
}

FolderCheck folder_below(const std::filesystem::path& root, const std::filesystem::path& folder) {
    const auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || *relative.begin() == L"..") return FolderCheck::Outside;
    // Each name below the root is opened itself (FILE_FLAG_OPEN_REPARSE_POINT),
    // not what it may lead to, and must be a folder that is no link or junction.
    std::filesystem::path at = root;
    for (const auto& part : relative) {
        if (part == L"." || part.empty()) continue;
        at /= part;
        win::Handle h(::CreateFileW(
            at.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!h) {
            const DWORD e = ::GetLastError();
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FolderCheck::Missing
                                                                          : FolderCheck::Other;
        }
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
            return FolderCheck::Other;
        const EntryType type = type_of(tag.FileAttributes, tag.ReparseTag);
        if (type == EntryType::Link) return FolderCheck::Link;
        if (type != EntryType::Folder) return FolderCheck::NotFolder;
    }
    return FolderCheck::Folder;
}

bool is_volume_root(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    wchar_t volume[MAX_PATH + 1] = {};
    if (!::GetVolumePathNameW(folder.c_str(), volume, MAX_PATH)) return false;
    // The volume's path ends in a backslash: C:\, \\server\share\ or a mounted folder.
    std::error_code ec;
    std::wstring own = std::filesystem::absolute(folder, ec).lexically_normal().native();
    if (ec) return false;
    if (own.empty() || own.back() != L'\\') own += L'\\';
    return ::CompareStringOrdinal(own.c_str(), -1, volume, -1, TRUE) == CSTR_EQUAL;
}

// Explorer with /select shows the folder with the file selected; the file
// itself is never opened, so a program planted in the picture's place is not run.
bool select_in_file_manager(const std::filesystem::path& file) {
    wchar_t windows[MAX_PATH + 1] = {};
    const UINT n = ::GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n > MAX_PATH) return false;
    std::error_code ec;
    const auto shown = std::filesystem::absolute(file, ec).lexically_normal();
    if (ec) return false;
    std::wstring line =
        L"\"" + std::wstring(windows) + L"\\explorer.exe\" /select,\"" + shown.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process))
        return false;
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    return true;
}

Status link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return fail(win::last_error_text());
    return {};
}

}  // namespace norvelle::platform
