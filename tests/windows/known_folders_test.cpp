// The known folders as the shell names them, and a Pictures folder that is
// not there.
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include <knownfolders.h>
#include <shlobj.h>

#include "check.hpp"
#include "platform/known_folders.hpp"

using namespace norvelle;
namespace fs = std::filesystem;

namespace {

fs::path environment(const wchar_t* name) {
    wchar_t value[32768];
    const DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
    return n ? fs::path(std::wstring(value, n)) : fs::path();
}

fs::path shell_folder(int csidl) {
    wchar_t path[MAX_PATH];
    if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return fs::path(path);
}

}  // namespace

TEST(KnownFolders, AsTheShellNamesThem) {
    auto pictures = platform::pictures_folder();
    REQUIRE(pictures.has_value());
    CHECK_EQ(*pictures, shell_folder(CSIDL_MYPICTURES));
    CHECK(fs::is_directory(*pictures));

    auto home = platform::home_folder();
    REQUIRE(home.has_value());
    CHECK_EQ(*home, environment(L"USERPROFILE"));

    auto data = platform::user_data_folder();
    REQUIRE(data);
    CHECK_EQ(*data, environment(L"APPDATA"));
}

// The user's Pictures folder is pointed at a folder that does not exist
// through the shell's per-user folder table (nothing on disk is moved: in a
// Wine prefix the shell folders are links into the home folder), then back.
TEST(KnownFolders, APicturesFolderThatIsNotThereIsNone) {
    const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
    const wchar_t* value = L"My Pictures";
    wchar_t saved[MAX_PATH];
    DWORD saved_size = sizeof saved;
    DWORD saved_type = 0;
    const bool had =
        ::RegGetValueW(HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                       &saved_type, saved, &saved_size) == ERROR_SUCCESS;
    wchar_t temp[MAX_PATH];
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring gone = std::wstring(temp) + L"norvelle-no-such-pictures";
    REQUIRE(!fs::exists(gone));
    REQUIRE(::RegSetKeyValueW(HKEY_CURRENT_USER, key, value, REG_EXPAND_SZ, gone.c_str(),
                              static_cast<DWORD>((gone.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS);
    const bool none = !platform::pictures_folder().has_value();
    const bool home = platform::home_folder().has_value();
    if (had)
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key, value, saved_type, saved, saved_size);
    else
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, key, value);
    CHECK(none);
    CHECK(home);               // so the default destination is the profile's Pictures
    CHECK(!fs::exists(gone));  // asking does not create it
    CHECK(platform::pictures_folder().has_value());
}
