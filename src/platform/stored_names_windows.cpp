// Each name below the root is looked up in its folder; the folder's entry
// gives the name as stored (its letter case, its long form).
// windows_text.hpp first: it prepares windows.h as the other system headers expect. clang-format off
#include "platform/windows_text.hpp"
// clang-format on

#include "platform/stored_names.hpp"

namespace norvelle::platform {
namespace fs = std::filesystem;
namespace {

// Characters a name lookup would take as a pattern; no stored name holds them.
bool is_pattern(const std::wstring& name) {
    return name.find_first_of(L"*?<>\"") != std::wstring::npos;
}

}  // namespace

fs::path stored_path(const fs::path& root, const fs::path& path) {
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return path;
    fs::path out = root;
    bool found = true;
    for (const auto& part : relative) {
        const std::wstring name = part.native();
        if (found && !name.empty() && name != L"." && name != L".." && !is_pattern(name)) {
            WIN32_FIND_DATAW entry;
            const fs::path candidate = out / part;
            HANDLE h = ::FindFirstFileExW(candidate.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                          nullptr, 0);
            if (h != INVALID_HANDLE_VALUE) {
                ::FindClose(h);
                out /= entry.cFileName;
                continue;
            }
        }
        found = false;  // what is not there is kept as given, and so is all below it
        out /= part;
    }
    return out;
}

}  // namespace norvelle::platform
