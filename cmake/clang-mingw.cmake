# Cross-compiling the core and the headless host for 64-bit Windows: clang
# targeting mingw-w64 compiles, with the mingw GCC's C++ library headers, and
# the mingw g++ (POSIX thread model) links, which brings libstdc++,
# winpthreads and the C runtime in the right order. Debian's mingw GCC is
# GCC 12, which destroys the temporaries of a co_await expression twice; clang
# does not. Programs are linked statically and run under Wine where it is
# installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_PREFIX x86_64-w64-mingw32)
file(GLOB _mingw_gcc_dirs LIST_DIRECTORIES true /usr/lib/gcc/${MINGW_PREFIX}/*-posix)
list(SORT _mingw_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET _mingw_gcc_dirs 0 NORVELLE_MINGW_GCC_DIR)
if(NOT IS_DIRECTORY "${NORVELLE_MINGW_GCC_DIR}/include/c++")
  message(FATAL_ERROR "the mingw-w64 C++ compiler (POSIX threads) is missing: apt-get install g++-mingw-w64-x86-64-posix")
endif()

set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${MINGW_PREFIX})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_PREFIX})
set(CMAKE_RC_COMPILER ${MINGW_PREFIX}-windres)
set(CMAKE_AR /usr/bin/${MINGW_PREFIX}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${MINGW_PREFIX}-ranlib CACHE FILEPATH "")

# Only the mingw sysroot and the C++ library of the mingw GCC: never the
# build machine's /usr/include.
set(CMAKE_SYSROOT /usr/${MINGW_PREFIX})
set(_cxx_headers
  "-isystem ${NORVELLE_MINGW_GCC_DIR}/include/c++ -isystem ${NORVELLE_MINGW_GCC_DIR}/include/c++/${MINGW_PREFIX} -isystem ${NORVELLE_MINGW_GCC_DIR}/include/c++/backward")
# Thread-local variables the way the mingw GCC and its libstdc++ have them
# (emulated): std::call_once and the others then meet in the middle.
set(CMAKE_C_FLAGS_INIT "-femulated-tls")
set(CMAKE_CXX_FLAGS_INIT "-femulated-tls ${_cxx_headers}")

# The link rule is set after CMake's own Windows rules (they would name clang).
set(NORVELLE_MINGW_LINKER /usr/bin/${MINGW_PREFIX}-g++-posix)
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/clang-mingw-link.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(NORVELLE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(NORVELLE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NORVELLE_WINE64})
endif()
