#!/usr/bin/env bash
# Runs the unit test programs and the fuzz targets' seed corpora under valgrind on the
# ordinary (unsanitized) dev build: invalid reads and writes, use of uninitialised memory
# and leaks fail the step. Valgrind finds what the sanitizer builds do not (a branch on an
# uninitialised value in code built without instrumentation), so it runs every program
# that reads, interpolates, edits, merges, validates and renders, and every corpus: every
# module's code paths. It is tens of times slower than a plain run, so these are left out,
# the sanitizer builds running them:
# - the cases over very large inputs, and the two slowest interpolation tables (a chain of
#   1,200 references read at every depth, 3,000 random stacks against the recursive
#   definition), whose code the rest of interpolation_test and fuzz_interpolate's corpus
#   run too;
# - the programs of watchers and threads (live_test, live_layers_test, concurrency_test,
#   fault_test, persistent_map_test), whose timing valgrind's one-thread-at-a-time
#   scheduling distorts, and large_input_test;
# - Genericget.FloatingPoint, as valgrind computes long double with 64 bits, not 80.
# The programs run JOBS at a time (valgrind runs one core per program).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}

cmake --preset dev
cmake --build --preset dev -j "$jobs"

vg=(valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --num-callers=30 --quiet)
skip='LongInputs.*:*LongInputsDoNotRecurse*:*EmptyAndLargeFiles*:*ChainOfOneHundredThousandReferences*:*Million*:*64MB*'
skip+=':InterpolateAll.ALongChainReadWithALimitShorterThanIt:InterpolatingAccess.AgreesWithTheRecursiveDefinition'
skip+=':Genericget.FloatingPoint'
left_out=' live_test live_layers_test concurrency_test fault_test persistent_map_test large_input_test '

out=build/dev/valgrind
rm -rf "$out"
mkdir -p "$out"
runs=()    # names, in the order they started
run() {  # run NAME COMMAND...: runs COMMAND under valgrind, its output in $out/NAME.log
  local name=$1
  shift
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  ("${vg[@]}" "$@" >"$out/$name.log" 2>&1 && echo ok || echo failed) >"$out/$name.status" &
  runs+=("$name")
}
for binary in build/dev/tests/*_test; do
  test=$(basename "$binary")
  [ -x "$binary" ] || continue
  [[ $left_out == *" $test "* ]] && continue
  run "$test" "$binary" --gtest_filter="-$skip" --gtest_brief=1
done
for binary in build/dev/tests/fuzz_*_replay; do
  [ -x "$binary" ] || continue
  target=$(basename "$binary" _replay)
  run "$target-corpus" "$binary" "fuzz/corpus/$target"
done
wait
[ "${#runs[@]}" -gt 0 ] || { echo "no test program to run under valgrind"; exit 1; }

status=0
for name in "${runs[@]}"; do
  if [ "$(cat "$out/$name.status")" = ok ]; then
    echo "valgrind $name: ok"
  else
    status=1
    echo "---- valgrind $name FAILED:"
    tail -n 100 "$out/$name.log"
  fi
done
exit "$status"
