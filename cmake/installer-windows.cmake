# The Windows installer: after building, `cpack -G NSIS` in the build folder
# makes <name>-<version>-win64.exe from packaging/windows/NSIS.template.in
# (NSIS 3 must be installed; makensis on the PATH). Included on Windows right
# before include(CPack), after the CPACK_PACKAGE_* settings.
#
# Where it installs: for the current user, in %LOCALAPPDATA%\Programs\Norvelle,
# without administrator rights, the way the program itself runs (its data is
# the user's: %APPDATA%, the Credential Manager). A per-machine installation
# would need administrator rights for every installation and update, and a
# user without them could not install at all, although the hot folder and
# forwarding need no firewall rule.
#
# The firewall: cameras connect to the program, so Windows Firewall needs an
# inbound rule, and only an administrator can add one. The installer asks for
# that one step alone (Windows' elevation prompt for netsh); an update into the
# same folder keeps the rule and asks nothing, and the uninstaller removes the
# rule it made. Declined, the installation completes and Windows asks the
# usual "allow access" question when the program first listens. The rule
# names the program's path and covers TCP 1024-65535: the FTP port is
# settable (2121 by default; below 1024 is refused) and the passive data
# ports are 49152-65535 (ftpd/limits.hpp). It is for every network profile:
# a camera's own access point or a mobile router is usually "public" to
# Windows.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/../packaging/windows/program.cmake)

set(CPACK_GENERATOR NSIS)
# Values reach the template as written (Windows paths keep their backslashes).
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Norvelle)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Norvelle)
set(CPACK_NSIS_PACKAGE_NAME Norvelle)
set(CPACK_NSIS_DISPLAY_NAME Norvelle)
set(CPACK_NSIS_INSTALL_ROOT "$LOCALAPPDATA\\Programs")
set(CPACK_NSIS_UNINSTALL_NAME Uninstall)
set(CPACK_NSIS_COMPRESSOR "/SOLID lzma")
# Windows binaries are not stripped (the MSVC build keeps its symbols in .pdb
# files, and Qt's DLLs are not ours to change).
set(CPACK_STRIP_FILES OFF)

# The template's own settings.
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../packaging/windows ${CMAKE_MODULE_PATH})
string(REPLACE "/" "\\" CPACK_NORVELLE_PROGRAM "${CMAKE_INSTALL_BINDIR}/norvelle.exe")
set(CPACK_NORVELLE_FIREWALL_RULE Norvelle)
set(CPACK_NORVELLE_FIREWALL_PORTS 1024-65535)
cmake_path(NATIVE_PATH NORVELLE_WINDOWS_PACKAGING_DIR packaging)
set(CPACK_NORVELLE_NSIS_MESSAGES ${packaging}/messages.nsh)
# The installer's version record has four numbers.
set(CPACK_NORVELLE_VERSION_4 ${PROJECT_VERSION})
string(REGEX MATCHALL "[0-9]+" parts "${PROJECT_VERSION}")
list(LENGTH parts count)
while(count LESS 4)
  string(APPEND CPACK_NORVELLE_VERSION_4 ".0")
  math(EXPR count "${count} + 1")
endwhile()

norvelle_windows_icon(icon)
if(icon)
  cmake_path(NATIVE_PATH icon icon)
  set(CPACK_NSIS_MUI_ICON ${icon})
  set(CPACK_NSIS_MUI_UNIICON ${icon})
endif()
unset(icon)
unset(packaging)
unset(parts)
unset(count)
