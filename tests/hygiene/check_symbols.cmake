# Fails when the built library refers to a function or object that prints, aborts or
# exits. Run as: cmake -DNM=<nm> -DLIBRARY=<libvarnelle.a> -P check_symbols.cmake
cmake_policy(VERSION 3.20)
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<library> -P check_symbols.cmake")
endif()
if(NOT EXISTS "${LIBRARY}")
  message(FATAL_ERROR "no library at ${LIBRARY}")
endif()

# Undefined symbols, mangled, so that each name is matched exactly; nm prints an archive
# member's name before its symbols, which says where a reference comes from.
set(nm_args -u)
if(LIBRARY MATCHES "\\.so")
  list(APPEND nm_args -D)
endif()
execute_process(COMMAND "${NM}" ${nm_args} "${LIBRARY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

set(forbidden
  # ending the process
  abort exit _exit _Exit quick_exit
  # printing
  printf fprintf vprintf vfprintf dprintf puts fputs putchar fputc perror
  __printf_chk __fprintf_chk __vprintf_chk __vfprintf_chk
  # the standard streams (std::cout, std::cerr, std::clog and the wide ones)
  _ZSt4cout _ZSt4cerr _ZSt4clog _ZSt5wcout _ZSt5wcerr _ZSt5wclog
  stdout stderr)

string(REPLACE "\n" ";" lines "${listing}")
set(member "")
set(found "")
set(symbols 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^(.+):$")
    set(member "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^ *[Uw] +([^ ]+)$")
    math(EXPR symbols "${symbols} + 1")
    set(symbol "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
    if(symbol IN_LIST forbidden)
      list(APPEND found "${member}: ${symbol}")
    endif()
  endif()
endforeach()

if(symbols EQUAL 0)
  message(FATAL_ERROR "${NM} listed no undefined symbol in ${LIBRARY}; the check would prove nothing")
endif()
if(found)
  list(JOIN found "\n  " report)
  message(FATAL_ERROR "the library refers to functions that print, abort or exit:\n  ${report}")
endif()
message(STATUS "${LIBRARY}: ${symbols} undefined symbols, none that prints, aborts or exits")
