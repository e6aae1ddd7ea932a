# The shared build of the library (LINKWELL_SHARED): liblinkwell.so.MAJOR.MINOR.PATCH with the
# SONAME liblinkwell.so.MAJOR, and the static archive liblinkwell.a from the same object files,
# exported as Linkwell::linkwell_static for programs that want no run-time dependency on it.
#
# While the major version is 0 the binary interface changes with every minor version, so the
# SONAME carries both (liblinkwell.so.0.1); from 1.0 on it carries the major version only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(LINKWELL_SOVERSION 0.${PROJECT_VERSION_MINOR})
else()
  set(LINKWELL_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

if(NOT LINKWELL_SHARED)
  return()
endif()

set_target_properties(linkwell PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${LINKWELL_SOVERSION})
# Only the public headers' declarations are exported (they say so with LINKWELL_PUBLIC_BEGIN/END);
# everything else of the library stays inside it.
set_target_properties(linkwell PROPERTIES CXX_VISIBILITY_PRESET hidden)
# Windows: the DLL (bin/liblinkwell.dll, import library lib/liblinkwell.dll.a) exports every
# function of its objects (see linkwell/platform/Export.h).
if(WIN32)
  set_target_properties(linkwell PROPERTIES WINDOWS_EXPORT_ALL_SYMBOLS ON)
  # Never the run-times linked into it (winpthreads, the unwinder), which every program has its own
  # copy of: exported, they would clash with that copy when the program links.
  if(MINGW)
    target_link_options(linkwell PRIVATE -Wl,--exclude-libs,ALL)
  endif()
endif()

# The POSIX calls are objects of their own (cmake/PosixPlatform.cmake) that the shared library
# holds too.
set(LINKWELL_STATIC_OBJECTS $<TARGET_OBJECTS:linkwell>)
if(TARGET linkwell_posix)
  list(APPEND LINKWELL_STATIC_OBJECTS $<TARGET_OBJECTS:linkwell_posix>)
endif()
add_library(linkwell_static STATIC ${LINKWELL_STATIC_OBJECTS})
add_library(Linkwell::linkwell_static ALIAS linkwell_static)
set_target_properties(linkwell_static PROPERTIES OUTPUT_NAME linkwell EXPORT_NAME linkwell_static)
target_include_directories(linkwell_static
  PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(WIN32)
  # The system libraries the DLL links, whichever layers add them.
  get_target_property(LINKWELL_SYSTEM_LIBRARIES linkwell INTERFACE_LINK_LIBRARIES)
  target_link_libraries(linkwell_static PUBLIC ${LINKWELL_SYSTEM_LIBRARIES})
else()
  target_link_libraries(linkwell_static PUBLIC Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
endif()
install(TARGETS linkwell_static EXPORT LinkwellTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
