#include <algorithm>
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

}  // namespace norvelle
