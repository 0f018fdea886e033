#pragma once
// Windows gives the foreground only to the process the user is working with,
// which the running instance (in the tray, or behind other windows) is not. A
// second start is: the user just started it. It lends that right to the running
// instance before it hands over, and the running instance uses it to come to
// the front. Implemented for Windows only (foreground_windows.cpp).
#include <cstdint>

namespace norvelle::shell {

// Lets the process at the server end of a named pipe take the foreground.
// `pipe` is the client end's handle (QLocalSocket::socketDescriptor() there).
// False when the server's process is unknown or Windows refused, for example
// because this process has no foreground right to lend.
bool lend_foreground_to_pipe_server(std::intptr_t pipe);

// Puts the top-level window with this native handle (QWidget::winId()) in
// front with the keyboard focus. False when Windows refused.
bool bring_to_foreground(std::uintptr_t window);

}  // namespace norvelle::shell
