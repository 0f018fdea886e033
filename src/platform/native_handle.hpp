#pragma once
// The operating system's handle of an open file and of a socket, as the
// platform-neutral headers hold them. Only the *_<os>.cpp files look inside.
#include <cstdint>

namespace norvelle::platform {

#ifdef _WIN32
using NativeFile = void*;             // HANDLE
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeFile kNoFile = nullptr;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};  // INVALID_SOCKET
#else
using NativeFile = int;
using NativeSocket = int;
inline constexpr NativeFile kNoFile = -1;
inline constexpr NativeSocket kNoSocket = -1;
#endif

}  // namespace norvelle::platform
