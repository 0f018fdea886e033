// The version record that packaging/windows/version.rc gives the program,
// read back from this program's own file the way Explorer reads it.
#include <windows.h>

#include <string>
#include <vector>

#include "check.hpp"

namespace {

// Holds the raw version block. The pointers VerQueryValueW hands back point into data, so text()
// copies each value out before returning it.
struct Record {
    std::vector<BYTE> data;

    std::wstring text(const wchar_t* name) const {
        struct Translation {
            WORD language, codepage;
        }* t = nullptr;
        UINT size = 0;
        // The strings are filed under a language and code page, so the first such pair has to be
        // read before any name can be looked up. A shorter entry than one pair counts as none.
        if (!::VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&t),
                              &size) ||
            size < sizeof *t)
            return L"(no translation)";
        wchar_t key[128];
        // Language 0x0409 with code page 0x04b0 and the name CompanyName gives
        // \StringFileInfo\040904b0\CompanyName.
        swprintf(key, 128, L"\\StringFileInfo\\%04x%04x\\%ls", t->language, t->codepage, name);
        wchar_t* value = nullptr;
        if (!::VerQueryValueW(data.data(), key, reinterpret_cast<void**>(&value), &size)) return L"(missing)";
        // For strings the size counts characters with the closing null: "1.0.3" reports 6 and
        // yields 5. The zero case keeps the unsigned subtraction from wrapping.
        return std::wstring(value, size ? size - 1 : 0);
    }
};

Record own_record() {
    wchar_t path[MAX_PATH];
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    const DWORD size = ::GetFileVersionInfoSizeW(path, nullptr);
    Record r{std::vector<BYTE>(size)};
    // Either failure ends in an empty block, which the caller must rule out before querying it.
    if (size == 0 || !::GetFileVersionInfoW(path, 0, size, r.data.data())) r.data.clear();
    return r;
}

}  // namespace

TEST(VersionRecord, CompanyProductAndVersion) {
    const Record r = own_record();
    REQUIRE(!r.data.empty());
    const std::pair<const wchar_t*, const wchar_t*> rows[] = {
        {L"CompanyName", L"quorlis"}, {L"FileDescription", L"Norvelle"}, {L"ProductName", L"Norvelle"},
        {L"FileVersion", L"1.0.3"},   {L"ProductVersion", L"1.0.3"},
    };
    for (auto [name, expected] : rows) {
        SCOPE(wintest::narrow(name));
        CHECK_EQ(r.text(name), std::wstring(expected));
    }

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT size = 0;
    REQUIRE(::VerQueryValueW(r.data.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
    // MAKELONG takes the low word first, so (0, 1) is 0x00010000: major 1 in the high word, minor
    // 0 in the low.
    CHECK_EQ(fixed->dwFileVersionMS, DWORD{MAKELONG(0, 1)});  // 1.0
    CHECK_EQ(fixed->dwFileVersionLS, DWORD{MAKELONG(0, 3)});  // .3.0
    CHECK_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    CHECK_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    CHECK_EQ(fixed->dwFileType, DWORD{VFT_APP});
}

TEST(VersionRecord, IconFromTheIconsFolder) {
    if (!NORVELLE_EXPECT_ICON) SKIP("icons/ has no 128x128.png");
    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC group = ::FindResourceW(self, L"IDI_ICON1", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    REQUIRE(group != nullptr);
    // The 128 and 256 pixel images, as a window and Explorer ask for them.
    for (int side : {128, 256}) {
        SCOPE(std::to_string(side));
        HANDLE icon = ::LoadImageW(self, L"IDI_ICON1", IMAGE_ICON, side, side, 0);
        CHECK(icon != nullptr);
        // Loaded without LR_SHARED, the icon belongs to this test and has to be destroyed here.
        if (icon) ::DestroyIcon(static_cast<HICON>(icon));
    }
}
