# The API reference and the guides (target "docs"): Doxygen over the public headers and docs/*.md
# into <build>/docs/html, one site with the guides as its pages.
# Every warning, an undocumented public member included, fails the target.
find_package(Doxygen)
if(DOXYGEN_FOUND)
  set(LINKWELL_DOCS_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/docs)
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/Doxyfile.in ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile @ONLY)
  file(GLOB_RECURSE LINKWELL_PUBLIC_HEADERS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/linkwell/*.h)
  file(GLOB LINKWELL_GUIDES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/*.md)
  add_custom_command(OUTPUT ${LINKWELL_DOCS_OUTPUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${LINKWELL_DOCS_OUTPUT}
    COMMAND Doxygen::doxygen ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    DEPENDS ${LINKWELL_PUBLIC_HEADERS} ${LINKWELL_GUIDES} ${CMAKE_CURRENT_SOURCE_DIR}/CHANGELOG.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/doxygen-md-filter.pl
            ${CMAKE_CURRENT_SOURCE_DIR}/docs/tutorial.png ${CMAKE_CURRENT_BINARY_DIR}/Doxyfile
    COMMENT "API reference: ${LINKWELL_DOCS_OUTPUT}/html/index.html"
    VERBATIM)
  add_custom_target(docs DEPENDS ${LINKWELL_DOCS_OUTPUT}/html/index.html)
endif()
