# The API reference: Doxygen over the public headers' /// comments. Any warning (a public
# name without documentation, a reference that resolves to nothing) fails the build.
find_package(Doxygen REQUIRED)
set(VARNELLE_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference/html)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
file(GLOB_RECURSE _varnelle_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/varnelle/*.hpp)
add_custom_command(OUTPUT ${VARNELLE_REFERENCE_DIR}/index.html
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VARNELLE_REFERENCE_DIR}
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  DEPENDS ${_varnelle_public_headers} ${PROJECT_SOURCE_DIR}/docs/api.md ${PROJECT_BINARY_DIR}/Doxyfile
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  COMMENT "Generating the API reference (Doxygen)"
  VERBATIM)
add_custom_target(varnelle_reference ALL DEPENDS ${VARNELLE_REFERENCE_DIR}/index.html)
