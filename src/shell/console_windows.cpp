#include <cstdio>

#include "console.hpp"
#include "windows_api.hpp"

namespace norvelle::shell {

void attach_parent_console() {
    // Output redirected to a file or pipe already has somewhere to go.
    if (::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_UNKNOWN) return;
    if (!::AttachConsole(ATTACH_PARENT_PROCESS)) return;  // started from Explorer: nothing to join
    FILE* ignored = nullptr;
    ::freopen_s(&ignored, "CONOUT$", "w", stdout);
    ::freopen_s(&ignored, "CONOUT$", "w", stderr);
    ::SetConsoleOutputCP(CP_UTF8);
}

}  // namespace norvelle::shell
