#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

#include "platform/file_io.hpp"
#include "platform/windows_text.hpp"

namespace norvelle {
namespace fs = std::filesystem;
namespace win = platform::win;

std::string system_error_text(int err) {
    return std::generic_category().message(err);
}

namespace {

Status write_all(HANDLE f, std::string_view data) {
    while (!data.empty()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD wrote = 0;
        if (!::WriteFile(f, data.data(), want, &wrote, nullptr)) return fail(win::last_error_text());
        data.remove_prefix(wrote);
    }
    return {};
}

}  // namespace

Status write_new_file_synced(const fs::path& file, std::string_view data) {
    // CREATE_NEW refuses an existing file; no sharing while it is written. The
    // file takes the folder's access rules, which for the program's own data
    // folder admit only the user.
    win::Handle f(
        ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail(win::last_error_text());
    if (auto w = write_all(f.get(), data); !w) return w;
    if (!::FlushFileBuffers(f.get())) return fail(win::last_error_text());
    if (!::CloseHandle(f.release())) return fail(win::last_error_text());
    return {};
}

Status rename_synced(const fs::path& from, const fs::path& to) {
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the device: the
    // counterpart of flushing the folder. `to` may not exist yet, which rules
    // out ReplaceFileW.
    if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(win::last_error_text());
    return {};
}

Result<std::string> read_whole_file(const fs::path& file, bool* missing) {
    if (missing) *missing = false;
    win::Handle f(::CreateFileW(file.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        const DWORD e = ::GetLastError();
        if (missing) *missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
        return fail(win::error_text(e));
    }
    std::string out;
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(f.get(), &size) && size.QuadPart > 0)
        out.reserve(static_cast<std::size_t>(size.QuadPart));
    char buf[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(f.get(), buf, sizeof buf, &got, nullptr)) return fail(win::last_error_text());
        if (got == 0) break;
        out.append(buf, got);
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
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

std::string SystemAppendFile::open(const fs::path& file, bool& refused) {
    close();
    refused = false;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself,
    // which is then seen and refused, instead of what it leads to.
    HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "cannot open the log file for writing";
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool read = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    if (!read || ::GetFileType(h) != FILE_TYPE_DISK ||
        (tag.FileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
        ::CloseHandle(h);
        refused = true;
        return "the log file's name is a link or not a regular file";
    }
    handle_ = h;
    return {};
}
void SystemAppendFile::close() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}
bool SystemAppendFile::is_open() const {
    return handle_ != INVALID_HANDLE_VALUE;
}
bool SystemAppendFile::write(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}
std::uint64_t SystemAppendFile::size() const {
    LARGE_INTEGER n{};
    return ::GetFileSizeEx(handle_, &n) ? static_cast<std::uint64_t>(n.QuadPart) : 0;
}
}  // namespace

std::unique_ptr<AppendFile> make_append_file() {
    return std::make_unique<SystemAppendFile>();
}

}  // namespace norvelle
