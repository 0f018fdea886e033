# The Windows parts of the desktop program's build, called from
# src/shell/CMakeLists.txt on Windows (the icon is also the installer's, see
# cmake/installer-windows.cmake):
#
#   norvelle_windows_icon(<var>)
#       makes norvelle.ico from icons/ and sets <var> to its path (empty
#       when icons/ has no images)
#   norvelle_windows_resources(<target> [VERSION <a.b.c[.d]>])
#       compiles version.rc into <target>: the version record with the given
#       numbers (the project's version by default) and the icon
#   norvelle_windows_deploy(<target> DESTINATION <dir> [LIBRARY_DIRS <dir>...])
#       at install time, puts beside the installed program what it needs on a
#       machine without a build: Qt's DLLs and plugins and the web engine's
#       helper process and resources (windeployqt), the DLLs of the other
#       libraries found in LIBRARY_DIRS and the bin folders of
#       CMAKE_PREFIX_PATH, the Visual C++ runtime, and NOTICES.txt, the
#       libraries' licences
include_guard(GLOBAL)

set(NORVELLE_WINDOWS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

function(norvelle_windows_icon out_var)
  cmake_path(GET NORVELLE_WINDOWS_PACKAGING_DIR PARENT_PATH packaging)
  cmake_path(GET packaging PARENT_PATH root)
  set(pngs)
  foreach(png 128x128.png 128x128@2x.png)
    if(EXISTS ${root}/icons/${png})
      list(APPEND pngs ${root}/icons/${png})
    endif()
  endforeach()
  if(NOT pngs)
    set(${out_var} "" PARENT_SCOPE)
    return()
  endif()
  # Made while configuring, so the installer and the program share one file
  # whatever the generator; a changed image or script configures again.
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(script ${NORVELLE_WINDOWS_PACKAGING_DIR}/make_ico.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script} ${pngs})
  set(icon ${CMAKE_BINARY_DIR}/windows/norvelle.ico)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/windows)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${script} ${icon}.new ${pngs}
    RESULT_VARIABLE failed ERROR_VARIABLE error)
  if(failed)
    message(FATAL_ERROR "make_ico.py could not make ${icon}: ${error}")
  endif()
  # An unchanged icon keeps its time, so nothing is compiled again for it.
  file(COPY_FILE ${icon}.new ${icon} ONLY_IF_DIFFERENT)
  file(REMOVE ${icon}.new)
  set(${out_var} ${icon} PARENT_SCOPE)
endfunction()

function(norvelle_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION" "")
  if(NOT arg_VERSION)
    set(arg_VERSION ${PROJECT_VERSION})
  endif()
  # A version record holds four numbers of 16 bits each.
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$")
    message(FATAL_ERROR "the version record needs a version a.b.c or a.b.c.d, not \"${arg_VERSION}\"")
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch ${CMAKE_MATCH_3})
  set(tweak 0)
  if(CMAKE_MATCH_5)
    set(tweak ${CMAKE_MATCH_5})
  endif()
  foreach(number major minor patch tweak)
    if(${number} GREATER 65535)
      message(FATAL_ERROR "the version record cannot hold ${arg_VERSION}: every number must be at most 65535")
    endif()
  endforeach()
  set(text ${arg_VERSION})

  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  configure_file(${NORVELLE_WINDOWS_PACKAGING_DIR}/version.h.in ${dir}/norvelle_version.h @ONLY)
  set(rc ${NORVELLE_WINDOWS_PACKAGING_DIR}/version.rc)
  set(defines NORVELLE_HAS_VERSION_HEADER)
  set(depends ${dir}/norvelle_version.h)
  norvelle_windows_icon(icon)
  if(icon)
    list(APPEND defines NORVELLE_HAS_ICON)
    list(APPEND depends ${icon})
    cmake_path(GET icon PARENT_PATH icon_dir)
    target_include_directories(${target} PRIVATE ${icon_dir})
  endif()
  target_sources(${target} PRIVATE ${rc})
  target_include_directories(${target} PRIVATE ${dir})
  set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_DEFINITIONS "${defines}" OBJECT_DEPENDS "${depends}")
endfunction()

function(norvelle_windows_deploy target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DESTINATION" "LIBRARY_DIRS")
  if(NOT arg_DESTINATION)
    message(FATAL_ERROR "norvelle_windows_deploy: DESTINATION is missing")
  endif()

  # Qt's own tool knows what Qt WebEngine needs (QtWebEngineProcess.exe, its
  # resources and locales, the plugins); Qt names it as a target when its
  # tools are installed, otherwise it sits in Qt's bin folder.
  if(NOT NORVELLE_WINDEPLOYQT AND TARGET Qt6::windeployqt)
    set(windeployqt $<TARGET_FILE:Qt6::windeployqt>)
  else()
    find_program(NORVELLE_WINDEPLOYQT windeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
      DOC "Qt's deployment tool, run on the installed program")
    set(windeployqt ${NORVELLE_WINDEPLOYQT})
    if(NOT windeployqt)
      message(WARNING "windeployqt was not found: the program builds, but installing it stops "
        "(set NORVELLE_WINDEPLOYQT to Qt's bin\\windeployqt.exe)")
    endif()
  endif()

  # Paths from the environment may have backslashes, which the install
  # script's strings must not see.
  cmake_path(CONVERT "${CMAKE_PREFIX_PATH}" TO_CMAKE_PATH_LIST prefixes)
  cmake_path(CONVERT "${arg_LIBRARY_DIRS}" TO_CMAKE_PATH_LIST dirs)
  foreach(prefix IN LISTS prefixes)
    if(IS_DIRECTORY ${prefix}/bin)
      list(APPEND dirs ${prefix}/bin)
    endif()
  endforeach()
  if(VCPKG_INSTALLED_DIR AND VCPKG_TARGET_TRIPLET)
    list(APPEND dirs ${VCPKG_INSTALLED_DIR}/${VCPKG_TARGET_TRIPLET}/bin)
  endif()

  # The tool that reads a program's DLL names: MSVC's dumpbin, which CMake
  # finds by itself, or the toolchain's objdump.
  set(dll_tool "")
  if(NOT MSVC AND CMAKE_OBJDUMP)
    set(dll_tool ${CMAKE_OBJDUMP})
  endif()

  # The Visual C++ runtime DLLs go beside the program (the universal C runtime
  # comes with Windows 10 and later), so no redistributable is installed.
  if(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_DESTINATION ${arg_DESTINATION})
    set(CMAKE_INSTALL_UCRT_LIBRARIES OFF)
    include(InstallRequiredSystemLibraries)
  endif()

  install(CODE "set(NORVELLE_DEPLOY_PROGRAM \"${arg_DESTINATION}/$<TARGET_FILE_NAME:${target}>\")
set(NORVELLE_DEPLOY_WINDEPLOYQT \"${windeployqt}\")
set(NORVELLE_DEPLOY_LIBRARY_DIRS \"${dirs}\")
set(NORVELLE_DEPLOY_OBJDUMP \"${dll_tool}\")")
  install(SCRIPT ${NORVELLE_WINDOWS_PACKAGING_DIR}/deploy.cmake)
  # The notices of the libraries in and beside the program (the installer's
  # last page offers to show it).
  install(FILES ${NORVELLE_WINDOWS_PACKAGING_DIR}/NOTICES.txt DESTINATION ${arg_DESTINATION})
endfunction()
