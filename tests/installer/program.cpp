// Stands in for norvelle.exe. With --wait MARKER it creates the file MARKER and
// keeps running (the installer must not replace a running program);
// otherwise it ends at once.
#include <windows.h>

#include <cstring>

extern "C" __declspec(dllimport) int prefix_library_answer();

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--wait") == 0) {
        const HANDLE marker =
            ::CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (marker != INVALID_HANDLE_VALUE) ::CloseHandle(marker);
        ::Sleep(INFINITE);
    }
    return prefix_library_answer() == 42 ? 0 : 1;
}
