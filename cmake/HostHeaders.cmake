# Windows cross-builds: the header-only libraries Debian installs for the machine (nlohmann-json,
# CLI11) serve Windows as they are, but their CMake packages name /usr/include, which also holds
# the machine's C library headers; those must never reach a Windows compile (they would shadow
# MinGW's). So /usr/include counts among the compiler's own folders, which CMake leaves off every
# command line, and a folder of the build holds links to just those libraries' headers, searched
# by every target.
set(LINKWELL_HOST_HEADERS ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${LINKWELL_HOST_HEADERS})
foreach(folder nlohmann CLI)
  if(EXISTS /usr/include/${folder} AND NOT EXISTS ${LINKWELL_HOST_HEADERS}/${folder})
    file(CREATE_LINK /usr/include/${folder} ${LINKWELL_HOST_HEADERS}/${folder} SYMBOLIC)
  endif()
endforeach()
list(APPEND CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES /usr/include)
include_directories(SYSTEM ${LINKWELL_HOST_HEADERS})
