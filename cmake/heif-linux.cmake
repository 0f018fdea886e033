# libheif on Linux: the copy scripts/heif-deps builds from Debian's source
# with only its libde265 decoder, as norvelle::heif. Debian's own libheif1
# has the same name (libheif.so.1) but links x265, which is GPL: the build
# never looks in the system's folders for it, the programs find ours first
# (the build tree's run path names the prefix; installed, they look in
# NORVELLE_PRIVATE_LIBDIR beside bin/), and the library is installed with them.
set(NORVELLE_HEIF_DEPS ${PROJECT_SOURCE_DIR}/build/heif-deps CACHE PATH
  "Where scripts/heif-deps put libheif")
set(heif_prefix ${NORVELLE_HEIF_DEPS}/prefix)
set(heif_library ${heif_prefix}/lib/libheif.so.1)
if(NOT EXISTS ${heif_library} OR NOT EXISTS ${heif_prefix}/include/libheif/heif.h)
  message(FATAL_ERROR "${heif_library} is missing: run scripts/heif-deps first")
endif()
# A rebuilt library configures again, so the version below stays true.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${heif_prefix}/VERSIONS)
file(STRINGS ${heif_prefix}/VERSIONS NORVELLE_HEIF_VERSION REGEX "^libheif ")
string(REPLACE "libheif " "" NORVELLE_HEIF_VERSION "${NORVELLE_HEIF_VERSION}")

add_library(norvelle::heif SHARED IMPORTED GLOBAL)
set_target_properties(norvelle::heif PROPERTIES
  IMPORTED_LOCATION ${heif_library} IMPORTED_SONAME libheif.so.1
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${heif_prefix}/include
  INTERFACE_INCLUDE_DIRECTORIES ${heif_prefix}/include)

# The program's private library folder (Debian's place for one, beside the
# architecture's libraries, where ldconfig never looks), and where the
# installed programs look.
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(NORVELLE_PRIVATE_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/norvelle)
else()
  set(NORVELLE_PRIVATE_LIBDIR lib/norvelle)
endif()
set(CMAKE_INSTALL_RPATH "$ORIGIN/../${NORVELLE_PRIVATE_LIBDIR}")
file(REAL_PATH ${heif_library} heif_file)
install(FILES ${heif_file} DESTINATION ${NORVELLE_PRIVATE_LIBDIR} RENAME libheif.so.1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
unset(heif_prefix)
unset(heif_library)
unset(heif_file)
