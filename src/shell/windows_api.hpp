#pragma once
// The Windows API for the shell's Windows files, without the parts that clash
// with the rest of the program (min/max macros, the old sockets header).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
