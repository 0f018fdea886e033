# The libraries of the Windows build, under the same target names the Linux
# build gets from Debian's packages. scripts/windows-deps cross-builds
# libjpeg-turbo, OpenSSL and SQLite (static), and libheif with
# libde265 (DLLs) from Debian's sources into NORVELLE_WINDOWS_DEPS/prefix and
# links the header-only trees (Boost, nlohmann json, spdlog, fmt) into
# NORVELLE_WINDOWS_DEPS/headers: the cross compiler sees those folders, never
# the build machine's /usr/include.
set(NORVELLE_WINDOWS_DEPS ${PROJECT_SOURCE_DIR}/build/windows-deps CACHE PATH
  "Where scripts/windows-deps put the cross-built libraries")
set(prefix ${NORVELLE_WINDOWS_DEPS}/prefix)
set(headers ${NORVELLE_WINDOWS_DEPS}/headers)
# The DLLs a program of the core loads, and their notices (with those of every
# library linked, NOTICES.txt), which go beside it
# (norvelle_windows_dlls_beside below, and in an installation).
set(NORVELLE_WINDOWS_DLLS ${prefix}/bin/libheif.dll ${prefix}/bin/libde265.dll)
set(NORVELLE_WINDOWS_DLL_NOTICES ${prefix}/bin/libheif-LICENSE.txt ${prefix}/bin/libde265-LICENSE.txt
  ${PROJECT_SOURCE_DIR}/packaging/windows/NOTICES.txt)
foreach(needed ${prefix}/lib/libjpeg.a ${prefix}/lib/libssl.a
    ${prefix}/lib/libsqlite3.a ${prefix}/lib/libheif.dll.a ${prefix}/include/libheif/heif.h
    ${NORVELLE_WINDOWS_DLLS} ${NORVELLE_WINDOWS_DLL_NOTICES} ${headers}/boost/asio.hpp ${headers}/spdlog/spdlog.h)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/windows-deps first")
  endif()
endforeach()

find_package(Threads REQUIRED)

function(norvelle_headers_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${headers}
    INTERFACE_INCLUDE_DIRECTORIES ${headers} ${ARGN})
endfunction()
norvelle_headers_target(Boost::headers)
# Asio needs the Windows version it may use and the socket libraries. The
# system's error texts come in UTF-8, as all the program's text, instead of in
# the ANSI code page (Shift JIS on a Japanese Windows).
set_property(TARGET Boost::headers PROPERTY INTERFACE_COMPILE_DEFINITIONS
  _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX BOOST_SYSTEM_USE_UTF8)
set_property(TARGET Boost::headers PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)
norvelle_headers_target(nlohmann_json::nlohmann_json)
# Debian's spdlog uses the separate fmt; both are used header-only here.
norvelle_headers_target(spdlog::spdlog)
set_property(TARGET spdlog::spdlog PROPERTY INTERFACE_COMPILE_DEFINITIONS
  SPDLOG_FMT_EXTERNAL FMT_HEADER_ONLY SPDLOG_HEADER_ONLY)

# The libraries are built with the stack protector and fortified string
# functions, whose checks live in mingw's libssp.
add_library(JPEG::JPEG STATIC IMPORTED GLOBAL)
set_target_properties(JPEG::JPEG PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libjpeg.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include
  INTERFACE_LINK_LIBRARIES ssp)

# OpenSSL::SSL and OpenSSL::Crypto from CMake's FindOpenSSL, and SQLite::SQLite3
# from its FindSQLite3, on the prefix's static libraries. They search below the
# find roots only (the mingw sysroot), so the prefix is one of them while they look.
set(OPENSSL_ROOT_DIR ${prefix})
set(OPENSSL_USE_STATIC_LIBS ON)
set(roots ${CMAKE_FIND_ROOT_PATH})
list(PREPEND CMAKE_FIND_ROOT_PATH ${prefix})
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
set(CMAKE_FIND_ROOT_PATH ${roots})
unset(roots)
foreach(found OPENSSL_INCLUDE_DIR OPENSSL_SSL_LIBRARY OPENSSL_CRYPTO_LIBRARY SQLite3_INCLUDE_DIR SQLite3_LIBRARY)
  cmake_path(IS_PREFIX prefix "${${found}}" NORMALIZE inside)
  if(NOT inside)
    message(FATAL_ERROR "found outside ${prefix}: ${found} is ${${found}}")
  endif()
endforeach()
unset(inside)
# FindOpenSSL adds ws2_32 (sockets) and crypt32; the static libcrypto also
# calls user32 (is it a service, the fatal-error message box) and advapi32
# (CryptoAPI's random numbers, the event log), and its hardening checks live
# in libssp.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES user32 advapi32 ssp)
# SQLite is built with the same hardening, whose checks live in libssp.
set_property(TARGET SQLite::SQLite3 APPEND PROPERTY INTERFACE_LINK_LIBRARIES ssp)

# libheif (LGPL-3+) as a DLL, with only its libde265 decoder: the programs
# link its import library and load libheif.dll, which loads libde265.dll; both
# carry their C++ runtime inside.
add_library(norvelle::heif SHARED IMPORTED GLOBAL)
set_target_properties(norvelle::heif PROPERTIES IMPORTED_LOCATION ${prefix}/bin/libheif.dll
  IMPORTED_IMPLIB ${prefix}/lib/libheif.dll.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${prefix}/include INTERFACE_INCLUDE_DIRECTORIES ${prefix}/include)

# norvelle_windows_dlls_beside(<target>): the DLLs and their notices copied
# into the folder of <target>'s .exe (its binary folder) whenever one of them
# changes, so that the program runs from the build as installed.
function(norvelle_windows_dlls_beside target)
  set(copies)
  foreach(file IN LISTS NORVELLE_WINDOWS_DLLS NORVELLE_WINDOWS_DLL_NOTICES)
    cmake_path(GET file FILENAME name)
    set(copy ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_custom_command(OUTPUT ${copy} COMMAND ${CMAKE_COMMAND} -E copy ${file} ${copy} DEPENDS ${file}
      COMMENT "Copying ${name} beside ${target}")
    list(APPEND copies ${copy})
  endforeach()
  add_custom_target(${target}_dlls ALL DEPENDS ${copies})
  add_dependencies(${target} ${target}_dlls)
endfunction()
