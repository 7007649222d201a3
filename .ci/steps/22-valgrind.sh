#!/usr/bin/env bash
# Runs the reading and interpolation tests, and the fuzz targets' seed corpora, under
# valgrind on the ordinary (unsanitized) dev build: invalid reads and writes, use of
# uninitialised memory and leaks fail the step. Cases over very large inputs are left
# out: valgrind runs them tens of times slower, and the sanitizer builds cover them.
set -euo pipefail
jobs=${JOBS:-4}

cmake --preset dev
cmake --build --preset dev -j "$jobs"

vg=(valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --num-callers=30 --quiet)
skip='LongInputs.*:*LongInputsDoNotRecurse*:*EmptyAndLargeFiles*:*ChainOfOneHundredThousandReferences*:*Million*:*64MB*'

ran=0
for test in lexer_test parser_test loading_test interpolation_test; do
  binary=build/dev/tests/$test
  if [ ! -x "$binary" ]; then
    echo "$test: not built in this tree, skipped"
    continue
  fi
  echo "valgrind $test"
  "${vg[@]}" "$binary" --gtest_filter="-$skip" --gtest_brief=1
  ran=$((ran + 1))
done
for target in fuzz_load fuzz_lexer fuzz_interpolate fuzz_typed; do
  binary=build/dev/tests/${target}_replay
  [ -x "$binary" ] || continue
  echo "valgrind $target over its seed corpus"
  "${vg[@]}" "$binary" "fuzz/corpus/$target"
  ran=$((ran + 1))
done
[ "$ran" -gt 0 ] || { echo "no test program to run under valgrind"; exit 1; }
