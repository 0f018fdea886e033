#pragma once
// The desktop program has no console of its own on Windows (a window program),
// so what --help and --version print would go nowhere when started from a
// command prompt. This joins the prompt's console for that output.
namespace norvelle::shell {

#ifdef _WIN32
void attach_parent_console();
#else
inline void attach_parent_console() {}  // standard output is the terminal's already
#endif

}  // namespace norvelle::shell
