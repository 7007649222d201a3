#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time from
# a scratch copy of its committed seed corpus, so the seeds in the repository stay small.
# A crash, a sanitizer report, a leak, a timeout, running out of memory or a broken
# property fails the step; the input that did it is printed and kept under build/fuzz/.
# The targets are what the fuzz build made of the list in fuzz/targets.cmake (a target
# whose add-on library is not configured is not made). FUZZ_SECONDS sets the time per
# target (default 50).
set -euo pipefail
seconds=${FUZZ_SECONDS:-50}
jobs=${JOBS:-4}

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
targets=()
for program in build/fuzz/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] && targets+=("$(basename "$program")")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }
echo "fuzz targets: ${targets[*]}"

out=build/fuzz/runs
rm -rf "$out"
mkdir -p "$out"

run() {
  local target=$1
  local corpus="$out/$target-corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  local dict=()
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  # Run from the output directory: libFuzzer may write crash files to the working
  # directory whatever -artifact_prefix says (e.g. for leaks found at exit).
  ./build/fuzz/fuzz/"$target" "${dict[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=4096 \
    -print_final_stats=1 -artifact_prefix="$out/$target-" "$corpus" >"$out/$target.log" 2>&1
}

# Up to four at once when there are cores for them.
pids=()
for target in "${targets[@]}"; do
  if [ "$jobs" -ge 4 ]; then
    run "$target" &
    pids+=("$!")
  else
    run "$target" && pids+=(ok) || pids+=(failed)
  fi
done

status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  ok=1
  if [ "$jobs" -ge 4 ]; then
    wait "${pids[$i]}" || ok=0
  else
    [ "${pids[$i]}" = ok ] || ok=0
  fi
  # The last status line (executions, coverage, corpus size) and the totals.
  summary=$(grep -E '^#[0-9]+' "$out/$target.log" | tail -1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$out/$target.log" | awk '{print $2}' || true)
  echo "$target: ${summary:-no status line}; executions ${runs:-?}"
  if [ "$ok" = 0 ]; then
    status=1
    echo "---- $target FAILED; the end of its log:"
    tail -n 80 "$out/$target.log"
    for artifact in "$out/$target"-*; do
      [ -f "$artifact" ] || continue
      echo "---- input $artifact (base64):"
      base64 "$artifact"
    done
  fi
done
exit "$status"
