# Fails unless each module's view of the public headers holds what the module may use and
# nothing above it: a source of the core that includes the schema, layers, live or etcd
# header does not compile ("No such file or directory" from GCC, "file not found" from
# clang), one of the schema that includes the layers header does, and
# every module compiles against its own headers.
# Run as: cmake -DCXX=<compiler> -DVIEWS=<build>/module_headers -DWORK=<dir> -P check_layering.cmake
cmake_policy(VERSION 3.20)
if(NOT CXX OR NOT VIEWS OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DCXX=<compiler> -DVIEWS=<dir> -DWORK=<dir> -P check_layering.cmake")
endif()
file(MAKE_DIRECTORY "${WORK}")

# module, header, whether it may include it
set(cases
  "core;varnelle.hpp;yes"
  "core;document.hpp;yes"
  "core;origin.hpp;yes"
  "core;live.hpp;no"
  "core;layers.hpp;no"
  "core;schema.hpp;no"
  "core;lint.hpp;no"
  "core;etcd.hpp;no"
  "live;live.hpp;yes"
  "live;layers.hpp;no"
  "live;schema.hpp;no"
  "layers;layers.hpp;yes"
  "layers;live.hpp;yes"
  "layers;schema.hpp;no"
  "schema;schema.hpp;yes"
  "schema;layers.hpp;yes"
  "schema;etcd.hpp;no")
set(failures "")
list(LENGTH cases count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET cases ${i} module)
  list(GET cases ${j} header)
  list(GET cases ${k} allowed)
  set(probe "${WORK}/${module}_${header}.cpp")
  string(REPLACE ".hpp.cpp" ".cpp" probe "${probe}")
  file(WRITE "${probe}" "#include <varnelle/${header}>\n")
  execute_process(COMMAND "${CXX}" -std=c++20 -fsyntax-only -I "${VIEWS}/${module}" "${probe}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(allowed STREQUAL "yes" AND NOT status EQUAL 0)
    string(APPEND failures "\nthe ${module} module cannot include <varnelle/${header}>:\n${err}")
  elseif(allowed STREQUAL "no" AND status EQUAL 0)
    string(APPEND failures "\nthe ${module} module can include <varnelle/${header}>, which lies above it")
  elseif(allowed STREQUAL "no" AND NOT err MATCHES "No such file|file not found")
    string(APPEND failures "\n<varnelle/${header}> in the ${module} module fails for another reason:\n${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "the module layering does not hold:${failures}")
endif()
