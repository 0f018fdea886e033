#include "foreground.hpp"
#include "windows_api.hpp"

namespace norvelle::shell {

bool lend_foreground_to_pipe_server(std::intptr_t pipe) {
    // The process id comes from the pipe itself, not from anything the other
    // side says: the right goes exactly to the process this start talks to.
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(reinterpret_cast<HANDLE>(pipe), &server) || server == 0) return false;
    return ::AllowSetForegroundWindow(server) != FALSE;
}

bool bring_to_foreground(std::uintptr_t window) {
    const HWND handle = reinterpret_cast<HWND>(window);
    if (!::IsWindow(handle)) return false;
    return ::SetForegroundWindow(handle) != FALSE;
}

}  // namespace norvelle::shell
