# Fails unless every public header, compiled alone below C++20, stops with exactly one
# error: the header's own "needs C++20" line, rather than pages of errors from the code.
# Run as: cmake -DCXX=<compiler> -DINCLUDE=<include dir> -P check_cxx20_guard.cmake
cmake_policy(VERSION 3.20)
if(NOT CXX OR NOT INCLUDE)
  message(FATAL_ERROR "usage: cmake -DCXX=<compiler> -DINCLUDE=<include dir> -P check_cxx20_guard.cmake")
endif()
file(GLOB_RECURSE headers "${INCLUDE}/varnelle/*.hpp")
set(failures "")
foreach(header IN LISTS headers)
  execute_process(COMMAND "${CXX}" -std=c++17 -fsyntax-only -x c++ -I "${INCLUDE}" "${header}"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  string(REGEX MATCHALL "error:[^\n]*" errors "${err}")
  list(LENGTH errors count)
  if(status EQUAL 0 OR NOT count EQUAL 1 OR NOT err MATCHES "Varnelle needs C\\+\\+20")
    string(APPEND failures "\n${header}: ${count} errors below C++20")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "headers without the one-line C++20 guard:${failures}")
endif()
list(LENGTH headers n)
message(STATUS "${n} headers stop with one #error below C++20")
