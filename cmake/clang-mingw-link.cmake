# Links with the mingw g++ what clang compiled for mingw (see clang-mingw.cmake).
# The compile flags stay out: some are clang's own.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "${NORVELLE_MINGW_LINKER} <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
endforeach()
