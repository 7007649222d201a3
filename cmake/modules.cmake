# The library's modules, each an object library that sees only the public headers of its
# own module and of the modules it depends on, and the private headers of those modules'
# folders. An include that crosses the layering (the core including <varnelle/schema.hpp>,
# say) fails to compile with "No such file or directory", so the layering is the build's,
# not a convention. The objects of every module make up the one library, varnelle.
#
#   varnelle_module(NAME
#     HEADERS  public headers of the module, relative to include/varnelle
#     SOURCES  its sources, relative to src/NAME
#     DEPENDS  the modules it may use)
#
# Each module's view of the public headers is a directory of links under the build tree,
# made at configure time (a copy where links cannot be made).

set_property(GLOBAL PROPERTY VARNELLE_MODULES "")

function(varnelle_module name)
  cmake_parse_arguments(M "" "" "HEADERS;SOURCES;DEPENDS" ${ARGN})
  set(headers ${M_HEADERS})
  set(private_dirs ${PROJECT_SOURCE_DIR}/src/${name})
  foreach(dependency IN LISTS M_DEPENDS)
    get_property(dependency_headers GLOBAL PROPERTY VARNELLE_MODULE_${dependency}_HEADERS)
    get_property(dependency_dirs GLOBAL PROPERTY VARNELLE_MODULE_${dependency}_DIRS)
    if(NOT dependency_dirs)
      message(FATAL_ERROR "module ${name} depends on ${dependency}, which is not declared before it")
    endif()
    list(APPEND headers ${dependency_headers})
    list(APPEND private_dirs ${dependency_dirs})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  list(REMOVE_DUPLICATES private_dirs)
  set_property(GLOBAL PROPERTY VARNELLE_MODULE_${name}_HEADERS ${headers})
  set_property(GLOBAL PROPERTY VARNELLE_MODULE_${name}_DIRS ${private_dirs})

  set(view ${PROJECT_BINARY_DIR}/module_headers/${name})
  file(REMOVE_RECURSE ${view})
  foreach(header IN LISTS headers)
    set(target_path ${PROJECT_SOURCE_DIR}/include/varnelle/${header})
    if(NOT EXISTS ${target_path})
      message(FATAL_ERROR "module ${name}: no public header include/varnelle/${header}")
    endif()
    get_filename_component(dir ${view}/varnelle/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${target_path} ${view}/varnelle/${header} COPY_ON_ERROR SYMBOLIC)
  endforeach()

  list(TRANSFORM M_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/src/${name}/)
  add_library(varnelle_${name} OBJECT ${M_SOURCES})
  target_include_directories(varnelle_${name} PRIVATE ${view} ${private_dirs})
  target_compile_features(varnelle_${name} PRIVATE cxx_std_20)
  if(BUILD_SHARED_LIBS)
    set_target_properties(varnelle_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  varnelle_set_warnings(varnelle_${name})
  set_property(GLOBAL APPEND PROPERTY VARNELLE_MODULES ${name})
endfunction()

# Every module's objects, for the one library.
function(varnelle_module_objects out)
  get_property(modules GLOBAL PROPERTY VARNELLE_MODULES)
  set(objects)
  foreach(module IN LISTS modules)
    list(APPEND objects $<TARGET_OBJECTS:varnelle_${module}>)
  endforeach()
  set(${out} ${objects} PARENT_SCOPE)
endfunction()
