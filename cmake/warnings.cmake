# Warning flags for Varnelle's own targets; never forced on consumers.
function(varnelle_set_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
    if(VARNELLE_WERROR)
      target_compile_options(${target} PRIVATE /WX)
    endif()
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    # GCC 12 reports a bogus -Wrestrict overlap inside std::string when a short literal is
    # put before a temporary string ("(" + std::string(x)) at -O2 (GCC bug 105329). Only
    # GCC 12, where the build meets it, loses the warning.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
       AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-restrict)
    endif()
    if(VARNELLE_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
