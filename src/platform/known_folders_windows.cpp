// The shell's known folders: Pictures, the profile and the roaming
// application data folder (%APPDATA%).
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <knownfolders.h>
#include <shlobj.h>

#include <system_error>

#include "platform/known_folders.hpp"

namespace norvelle::platform {
namespace fs = std::filesystem;
namespace {

Result<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr)) {
        ::CoTaskMemFree(path);
        return fail(win::error_text(static_cast<DWORD>(hr)));
    }
    fs::path out(path);
    ::CoTaskMemFree(path);
    return out;
}

std::optional<fs::path> existing_folder(REFKNOWNFOLDERID id) {
    auto path = known_folder(id);
    std::error_code ec;
    if (path && !path->empty() && fs::is_directory(*path, ec)) return *path;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> pictures_folder() {
    return existing_folder(FOLDERID_Pictures);
}

std::optional<fs::path> home_folder() {
    return existing_folder(FOLDERID_Profile);
}

Result<fs::path> user_data_folder() {
    return known_folder(FOLDERID_RoamingAppData);
}

}  // namespace norvelle::platform
