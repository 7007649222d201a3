#!/usr/bin/env bash
# Builds under ThreadSanitizer the test programs that start threads (themselves, or
# through LiveConfig's, LiveLayers' and the etcd source's watchers: the `threads` label,
# tests/CMakeLists.txt) and runs them, the concurrency test first and on its own so that
# its report is easy to find; any report fails the step. Only these are built and run: the
# library starts no thread of its own outside those watchers, so a program that never
# starts one has no race to report, and the sanitizer and valgrind steps check the rest.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"

cmake --preset tsan
cmake --build --preset tsan -j "$jobs" --target varnelle_threaded_tests

./build/tsan/tests/concurrency_test
# The rest of those programs' tests. (A program that is not built here has only an
# unlabelled placeholder in the tree, so the labels pick exactly the programs built above;
# the programs of inputs of hundreds of megabytes are labelled slow and left out.)
ctest --preset tsan -j "$jobs" -L '^(threads|etcd)$' -E '^Concurrency\.'
