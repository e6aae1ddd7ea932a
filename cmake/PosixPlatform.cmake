# The POSIX calls whose form differs between systems (src/platform/posix/PosixCalls.cpp): which
# ones this system has, found by feature tests, never by the system's name. Where a direct form
# is missing the code takes a fallback every POSIX system has; LINKWELL_PORTABLE_POSIX skips the
# tests for the Linux forms so that a Linux build runs on the fallbacks alone, as a macOS or BSD
# build would.
#
# Makes linkwell_posix, an object library that the library builds into itself and that the
# tools and the test support link (a shared library keeps these functions internal).
option(LINKWELL_PORTABLE_POSIX "Use only the portable POSIX fallbacks (pipe, getentropy, fcntl, ...), also where the system has better" OFF)

include(CheckSymbolExists)
include(CheckCXXSourceCompiles)
include(CheckStructHasMember)

set(LINKWELL_POSIX_DEFINITIONS)
set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_DARWIN_C_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)

# The direct forms that LINKWELL_PORTABLE_POSIX turns away.
if(NOT LINKWELL_PORTABLE_POSIX)
  check_symbol_exists(eventfd "sys/eventfd.h" LINKWELL_HAVE_EVENTFD)
  check_symbol_exists(getrandom "sys/random.h" LINKWELL_HAVE_GETRANDOM)
  check_symbol_exists(accept4 "sys/socket.h" LINKWELL_HAVE_ACCEPT4)
  check_symbol_exists(pipe2 "unistd.h" LINKWELL_HAVE_PIPE2)
  check_symbol_exists(mkostemp "stdlib.h" LINKWELL_HAVE_MKOSTEMP)
  check_cxx_source_compiles("#include <pthread.h>
int main() { return pthread_setname_np(pthread_self(), \"x\"); }" LINKWELL_HAVE_PTHREAD_SETNAME_NP)
  if(NOT LINKWELL_HAVE_PTHREAD_SETNAME_NP)
    check_cxx_source_compiles("#include <pthread.h>
int main() { return pthread_setname_np(\"x\"); }" LINKWELL_HAVE_PTHREAD_SETNAME_NP_SELF)
  endif()
  foreach(call EVENTFD GETRANDOM ACCEPT4 PIPE2 MKOSTEMP PTHREAD_SETNAME_NP PTHREAD_SETNAME_NP_SELF)
    if(LINKWELL_HAVE_${call})
      list(APPEND LINKWELL_POSIX_DEFINITIONS LINKWELL_HAVE_${call})
    endif()
  endforeach()
else()
  list(APPEND LINKWELL_POSIX_DEFINITIONS LINKWELL_PORTABLE_POSIX)
endif()

# The portable forms, and the spellings that differ between POSIX systems.
check_symbol_exists(getentropy "unistd.h" LINKWELL_HAVE_GETENTROPY)
if(LINKWELL_HAVE_GETENTROPY)
  list(APPEND LINKWELL_POSIX_DEFINITIONS LINKWELL_HAVE_GETENTROPY)
else()
  check_symbol_exists(getentropy "sys/types.h;sys/random.h" LINKWELL_HAVE_GETENTROPY_IN_SYS_RANDOM)
  if(LINKWELL_HAVE_GETENTROPY_IN_SYS_RANDOM)
    list(APPEND LINKWELL_POSIX_DEFINITIONS LINKWELL_HAVE_GETENTROPY LINKWELL_HAVE_GETENTROPY_IN_SYS_RANDOM)
  endif()
endif()
check_struct_has_member("struct stat" st_mtim "sys/stat.h" LINKWELL_HAVE_ST_MTIM LANGUAGE CXX)
if(NOT LINKWELL_HAVE_ST_MTIM)
  check_struct_has_member("struct stat" st_mtimespec "sys/stat.h" LINKWELL_HAVE_ST_MTIMESPEC LANGUAGE CXX)
  if(LINKWELL_HAVE_ST_MTIMESPEC)
    list(APPEND LINKWELL_POSIX_DEFINITIONS LINKWELL_HAVE_ST_MTIMESPEC)
  endif()
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)

if(LINKWELL_PORTABLE_POSIX)
  message(STATUS "POSIX calls: the portable fallbacks only (LINKWELL_PORTABLE_POSIX)")
endif()

add_library(linkwell_posix OBJECT ${PROJECT_SOURCE_DIR}/src/platform/posix/PosixCalls.cpp)
target_compile_definitions(linkwell_posix PRIVATE ${LINKWELL_POSIX_DEFINITIONS})
target_include_directories(linkwell_posix INTERFACE ${PROJECT_SOURCE_DIR}/src/platform/posix)
target_link_libraries(linkwell_posix PRIVATE Threads::Threads linkwell_warnings)
set_target_properties(linkwell_posix PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden)
