# Runs an example program and compares what it prints with the expected output kept beside
# its source; with VARNELLE_UPDATE_EXPECTED=1 in the environment it writes that file instead.
#   cmake -DPROGRAM=... -DEXPECTED=... [-DARGS=a;b] [-DWORKDIR=...] -P run_example.cmake
if(NOT WORKDIR)
  set(WORKDIR .)
endif()
execute_process(COMMAND ${PROGRAM} ${ARGS}
  WORKING_DIRECTORY ${WORKDIR}
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ${ARGS} exited with ${status}; it wrote to stderr:\n${errors}")
endif()
if("$ENV{VARNELLE_UPDATE_EXPECTED}" STREQUAL "1")
  file(WRITE ${EXPECTED} "${output}")
  message(STATUS "wrote ${EXPECTED}")
  return()
endif()
if(NOT EXISTS ${EXPECTED})
  message(FATAL_ERROR "${EXPECTED} does not exist. Write the example's expected output there "
    "(run this test with VARNELLE_UPDATE_EXPECTED=1 in the environment, then read what it "
    "wrote), or mark the example as one that is only built, with a line "
    "\"// build-only: WHY\" in its source.")
endif()
file(READ ${EXPECTED} expected)
if(NOT output STREQUAL expected)
  get_filename_component(name ${EXPECTED} NAME)
  string(RANDOM LENGTH 8 tag)
  set(got ${CMAKE_CURRENT_BINARY_DIR}/${name}.${tag}.got)
  file(WRITE ${got} "${output}")
  # Printed as it stands: message() would rewrap the lines.
  execute_process(COMMAND diff -u --label ${EXPECTED} --label printed ${EXPECTED} ${got})
  file(REMOVE ${got})
  message(FATAL_ERROR "The example printed other than ${name} (the diff above). If the new "
    "output is right, rerun the test with VARNELLE_UPDATE_EXPECTED=1 and commit the file.")
endif()
