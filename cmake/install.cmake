# Install rules: headers, the library with its CMake package (varnelle::varnelle, and the
# component etcd: varnelle::etcd), pkg-config files, and the command-line tool. Every path
# is relative to the install prefix, so an installed tree can be moved or installed with
# `cmake --install --prefix`.
include(CMakePackageConfigHelpers)

set(VARNELLE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/varnelle
    CACHE STRING "Where to install varnelleConfig.cmake, relative to the prefix")
set(VARNELLE_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where to install varnelle.pc, relative to the prefix")

# The etcd add-on, when it is built, is the package's component "etcd" (varnelle::etcd),
# exported on its own so that find_package(varnelle) without it needs nothing beyond the
# core: libcurl is looked for only when the component is asked for.
install(TARGETS varnelle
  EXPORT varnelleTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET varnelle_etcd)
  install(TARGETS varnelle_etcd
    EXPORT varnelleEtcdTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endif()
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/varnelle
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")

install(EXPORT varnelleTargets
  NAMESPACE varnelle::
  FILE varnelleTargets.cmake
  DESTINATION ${VARNELLE_CMAKE_DIR})
if(TARGET varnelle_etcd)
  install(EXPORT varnelleEtcdTargets
    NAMESPACE varnelle::
    FILE varnelleEtcdTargets.cmake
    DESTINATION ${VARNELLE_CMAKE_DIR})
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/varnelleConfig.cmake.in
  ${PROJECT_BINARY_DIR}/varnelleConfig.cmake
  INSTALL_DESTINATION ${VARNELLE_CMAKE_DIR})
# A request for version X.Y accepts any installed X.Z with Z >= Y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/varnelleConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/varnelleConfig.cmake ${PROJECT_BINARY_DIR}/varnelleConfigVersion.cmake
  DESTINATION ${VARNELLE_CMAKE_DIR})

# pkg-config: the prefix is found from the .pc file's own place (${pcfiledir}), so the file
# stays right wherever the tree is installed. A static library needs the C++ runtime when
# the consumer links with a C driver; pkg-config --static adds it.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}"
   OR IS_ABSOLUTE "${VARNELLE_PKGCONFIG_DIR}")
  set(VARNELLE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _varnelle_pc_up "/prefix/${VARNELLE_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" _varnelle_pc_up "${_varnelle_pc_up}")
  set(VARNELLE_PC_PREFIX "\${pcfiledir}/${_varnelle_pc_up}")
endif()
set(VARNELLE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
set(VARNELLE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
foreach(_varnelle_dir VARNELLE_PC_LIBDIR VARNELLE_PC_INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${${_varnelle_dir}}")
    set(${_varnelle_dir} "\${prefix}/${${_varnelle_dir}}")
  endif()
endforeach()
get_target_property(_varnelle_type varnelle TYPE)
if(_varnelle_type STREQUAL "STATIC_LIBRARY")
  set(VARNELLE_PC_LIBS_PRIVATE "-lstdc++ -lm -pthread")
else()
  set(VARNELLE_PC_LIBS_PRIVATE "")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnelle.pc.in ${PROJECT_BINARY_DIR}/varnelle.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/varnelle.pc DESTINATION ${VARNELLE_PKGCONFIG_DIR})
# varnelle-etcd.pc: the etcd add-on over the core; libcurl is needed to link it statically.
if(TARGET varnelle_etcd)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/varnelle-etcd.pc.in ${PROJECT_BINARY_DIR}/varnelle-etcd.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/varnelle-etcd.pc DESTINATION ${VARNELLE_PKGCONFIG_DIR})
endif()

# The command-line tool. Linked against a shared libvarnelle, it finds it next to itself
# in the installed tree.
if(TARGET varnelle_tool)
  if(_varnelle_type STREQUAL "SHARED_LIBRARY" AND NOT DEFINED CMAKE_INSTALL_RPATH
     AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}" AND NOT IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    file(RELATIVE_PATH _varnelle_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
    set_target_properties(varnelle_tool PROPERTIES INSTALL_RPATH "\$ORIGIN/${_varnelle_bin_to_lib}")
    if(TARGET varnelle_etcd_tool)
      set_target_properties(varnelle_etcd_tool PROPERTIES INSTALL_RPATH "\$ORIGIN/${_varnelle_bin_to_lib}")
    endif()
  endif()
  install(TARGETS varnelle_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The tool runs varnelle-etcd for its etcd commands from its own directory.
  if(TARGET varnelle_etcd_tool)
    install(TARGETS varnelle_etcd_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endif()

# The documentation, laid out as in the source tree so that its links hold:
# share/doc/varnelle/README.md beside docs/*.md, the benchmark charts and, when built, the
# API reference in docs/reference/.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB _varnelle_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${_varnelle_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/benchmarks)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/benchmarks DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
    FILES_MATCHING PATTERN "*.svg" PATTERN results EXCLUDE)
endif()
if(TARGET varnelle_reference)
  install(DIRECTORY ${VARNELLE_REFERENCE_DIR}/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs/reference)
endif()

# The tool's manual page (generated from docs/cli.md) and its bash completion, where
# bash-completion looks for a command's completion when it is first used.
if(TARGET varnelle_tool)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/varnelle.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/varnelle/completion.bash
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME varnelle)
endif()
