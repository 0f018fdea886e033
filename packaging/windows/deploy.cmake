# Runs at install time (norvelle_windows_deploy in program.cmake sets the
# NORVELLE_DEPLOY_* variables first): fills the installed program's folder so
# that it runs on a machine without Qt or the build's libraries.
set(program "${NORVELLE_DEPLOY_PROGRAM}")
if(NOT IS_ABSOLUTE "${program}")
  set(program "${CMAKE_INSTALL_PREFIX}/${program}")
endif()
set(program "$ENV{DESTDIR}${program}")
get_filename_component(folder "${program}" DIRECTORY)

# Qt, Qt WebEngine and their plugins. The Visual C++ runtime is installed as
# DLLs beside the program instead of windeployqt's redistributable installer.
if(NOT NORVELLE_DEPLOY_WINDEPLOYQT)
  message(FATAL_ERROR "windeployqt was not found when the build was configured: "
    "the installed program would lack Qt (configure with -DNORVELLE_WINDEPLOYQT=<Qt>/bin/windeployqt.exe)")
endif()
message(STATUS "Deploying Qt beside ${program}")
execute_process(COMMAND "${NORVELLE_DEPLOY_WINDEPLOYQT}" --no-compiler-runtime "${program}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "windeployqt failed (${failed}) on ${program}")
endif()

# The DLLs of the other libraries (a vcpkg or other prefix built them shared).
# Windows' own DLLs stay out, and so do Qt's and the C++ runtime's, which are
# in the folder already (windeployqt, InstallRequiredSystemLibraries).
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
if(NORVELLE_DEPLOY_OBJDUMP)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
  set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND "${NORVELLE_DEPLOY_OBJDUMP}")
endif()
file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${program}"
  DIRECTORIES "${folder}" ${NORVELLE_DEPLOY_LIBRARY_DIRS}
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-" "^qt6" "^vcruntime" "^msvcp" "^concrt" "^ucrtbase"
  POST_EXCLUDE_REGEXES "^[A-Za-z]:[/\\\\][Ww][Ii][Nn][Dd][Oo][Ww][Ss][/\\\\]"
  RESOLVED_DEPENDENCIES_VAR found
  UNRESOLVED_DEPENDENCIES_VAR missing
  CONFLICTING_DEPENDENCIES_PREFIX conflict)
# A DLL's notice (its licence, as an LGPL library must come with),
# <name>-LICENSE.txt beside it in its folder, goes beside it too: the
# prefix of scripts/windows-deps has one for each of its DLLs.
foreach(dll IN LISTS found)
  get_filename_component(dll_folder "${dll}" DIRECTORY)
  if(NOT dll_folder STREQUAL folder)
    file(INSTALL DESTINATION "${folder}" TYPE SHARED_LIBRARY FILES "${dll}")
    get_filename_component(name "${dll}" NAME_WLE)
    if(EXISTS "${dll_folder}/${name}-LICENSE.txt")
      file(INSTALL DESTINATION "${folder}" TYPE FILE FILES "${dll_folder}/${name}-LICENSE.txt")
    else()
      message(WARNING "${dll} has no notice beside it (${name}-LICENSE.txt): "
        "the installation carries it without its licence")
    endif()
  endif()
endforeach()
foreach(name IN LISTS conflict_FILENAMES)
  message(WARNING "${name} was found in more than one place (${conflict_${name}}); none was installed")
endforeach()
# On Windows every system DLL resolves, so a missing one is the build's; a
# cross build cannot tell Windows' DLLs from missing ones.
if(missing AND CMAKE_HOST_WIN32)
  message(FATAL_ERROR "the installed program needs DLLs that were not found: ${missing} "
    "(add their folders to CMAKE_PREFIX_PATH)")
elseif(missing)
  message(STATUS "Not found here (Windows' own, or missing): ${missing}")
endif()
