# What an installation and the Debian packages hold beyond the library's own install rules:
# the pkg-config file, and the CPack set-up of four packages built from one shared build
# (cmake -DLINKWELL_SHARED=ON -DCMAKE_INSTALL_PREFIX=/usr, then cpack in the build folder):
#   liblinkwell<SOVERSION>  the shared object and its SONAME link           (component runtime)
#   liblinkwell-dev         headers, static archive, .so link, CMake package, pkg-config,
#                           and the Qt adapter's header and static archive when it is built (dev)
#   linkwell-tools          linkwell-server and linkwell-cli with their man pages        (tools)
#   linkwell-tutorial       the Qt tutorial window                                   (tutorial)
# The install rules of src/, tools/ and tutorial/ land in these components through the default
# component name the top-level file sets around each add_subdirectory.

# ---- pkg-config, beside the CMake package
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(LINKWELL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(LINKWELL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
set(LINKWELL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(LINKWELL_PC_REQUIRES_PRIVATE "Requires.private: openssl >= 3")
set(LINKWELL_PC_LIBS_PRIVATE "-pthread")
# Windows: the zip may be unpacked anywhere, so the prefix is found from the file's own place;
# no OpenSSL, but the system libraries the library links (CNG, Winsock, ...).
if(WIN32)
  set(LINKWELL_PC_PREFIX "\${pcfiledir}/../..")
  set(LINKWELL_PC_REQUIRES_PRIVATE "")
  get_target_property(LINKWELL_PC_SYSTEM_LIBRARIES linkwell INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS LINKWELL_PC_SYSTEM_LIBRARIES)
    if(NOT library MATCHES "::|\\$<")
      string(APPEND LINKWELL_PC_LIBS_PRIVATE " -l${library}")
    endif()
  endforeach()
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/linkwell.pc.in ${PROJECT_BINARY_DIR}/linkwell.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/linkwell.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- Windows: one zip (cpack in a shared build, LINKWELL_SHARED=ON) laid out as an installation
# prefix: bin/ the DLL and linkwell-cli.exe (when built), lib/ the DLL's import library, the
# static library, the CMake package and the pkg-config file, include/ the headers.
if(WIN32)
  set(CPACK_PACKAGE_NAME linkwell)
  set(CPACK_PACKAGE_VENDOR "Linkwell for C++")
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME linkwell-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES ON)
  include(CPack)
  return()
endif()

# ---- Splitting the shared library between the run-time and the development package.
# src/ installs the versioned object, its SONAME link and the .so link together. In a packaging
# install (one component at a time) the first two are taken out of the development files and
# installed by the run-time component instead; a plain install is left as it is.
if(LINKWELL_SHARED)
  install(CODE "
    if(CMAKE_INSTALL_COMPONENT STREQUAL \"dev\")
      file(REMOVE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:linkwell>\"
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:linkwell>\")
    endif()" COMPONENT dev)
  install(TARGETS linkwell
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_SKIP EXCLUDE_FROM_ALL)
endif()

# ---- The service unit of linkwell-server, in the tools package (systemd's unit folder under the prefix).
set(LINKWELL_SERVER_PROGRAM ${CMAKE_INSTALL_FULL_BINDIR}/linkwell-server)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/linkwell-server.service.in ${PROJECT_BINARY_DIR}/linkwell-server.service @ONLY)
if(TARGET linkwell-server)
  install(FILES ${PROJECT_BINARY_DIR}/linkwell-server.service DESTINATION lib/systemd/system COMPONENT tools)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/linkwell-server.toml
          DESTINATION ${CMAKE_INSTALL_DOCDIR}/../linkwell-tools/examples COMPONENT tools)
endif()

# ---- CPack: Debian packages
set(CPACK_PACKAGE_NAME linkwell)
set(CPACK_PACKAGE_VENDOR "Linkwell for C++")
set(CPACK_PACKAGE_CONTACT "Linkwell for C++ developers <developers@linkwell.example.org>")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools tutorial)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
# The programs' own library is found in the build tree; their dependency on its package is
# written out below (COMPONENT_..._DEPENDS), since no installed package describes it yet.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/src)

set(LINKWELL_RUNTIME_PACKAGE liblinkwell${LINKWELL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${LINKWELL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# The dynamic linker's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "client library for the Linkwell messaging protocol
Linkwell for C++ talks the Linkwell messaging protocol (line-oriented UTF-8
with numeric codes and raw byte blocks, over TCP or TLS): chat, commands,
file transfers and the list of connected clients, run by a connection
thread and polled by the application.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME liblinkwell-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libssl-dev (>= 3)")
# Only programs that use the Qt adapter need Qt's development files.
if(TARGET linkwell_qt)
  set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "qt6-base-dev")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "Linkwell messaging protocol client library - development files
Linkwell for C++ talks the Linkwell messaging protocol over TCP or TLS.

This package holds the C++20 headers, the static library, the CMake
package (find_package(Linkwell), target Linkwell::linkwell) and the
pkg-config file (linkwell); with the CMake package's qt component, a
static Qt 6 adapter (target Linkwell::linkwell_qt).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME linkwell-tools)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "Linkwell reference server and command-line client
linkwell-server is a small reference server of the Linkwell messaging
protocol (plain TCP or TLS, chat, commands and relayed transfers).
linkwell-cli is a command-line client that chats, sends and receives
files, and can print one JSON object per event.")

set(CPACK_DEBIAN_TUTORIAL_PACKAGE_NAME linkwell-tutorial)
set(CPACK_COMPONENT_TUTORIAL_DEPENDS runtime)
set(CPACK_DEBIAN_TUTORIAL_DESCRIPTION "Qt window showing how an application uses Linkwell
linkwell-tutorial is a small Qt 6 window that connects to a Linkwell
server, chats, lists the connected clients and sends and receives files
through the Linkwell for C++ library.")

# Each package carries its copyright file and a Debian changelog in /usr/share/doc/<package>,
# only in packaging installs (they would be out of place in a plain install under /usr/local).
string(TIMESTAMP LINKWELL_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component runtime dev tools tutorial)
  string(TOUPPER ${component} upper)
  set(LINKWELL_DEB_PACKAGE ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/${LINKWELL_DEB_PACKAGE}/changelog @ONLY)
  set(changelog ${PROJECT_BINARY_DIR}/debian/${LINKWELL_DEB_PACKAGE}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9nf -k ${PROJECT_BINARY_DIR}/debian/${LINKWELL_DEB_PACKAGE}/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/debian/${LINKWELL_DEB_PACKAGE}/changelog VERBATIM)
  list(APPEND LINKWELL_DEB_CHANGELOGS ${changelog})
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${LINKWELL_DEB_PACKAGE} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
add_custom_target(linkwell_deb_changelogs ALL DEPENDS ${LINKWELL_DEB_CHANGELOGS})

include(CPack)
