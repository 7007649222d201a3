#!/usr/bin/env bash
# Builds the suite under ThreadSanitizer and runs it, the concurrency test first and on
# its own so that its report is easy to find; any report fails the step.
set -euo pipefail
jobs=${JOBS:-4}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs"

./build/tsan/tests/concurrency_test
# The whole suite, less the inputs of hundreds of megabytes.
ctest --preset tsan -j "$jobs" -LE slow
