#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a bounded time from
# a scratch copy of its committed seed corpus, so the seeds in the repository stay small.
# A crash, a sanitizer report, a leak, a timeout, running out of memory or a broken
# property fails the step; the input that did it is printed and kept under build/fuzz/.
# The targets are what the fuzz build made of the list in fuzz/targets.cmake (a target
# whose add-on library is not configured is not made).
#
# The fuzzing has a fixed budget of wall time, FUZZ_BUDGET seconds (default 200), that
# the targets share however many there are: they run JOBS at a time (a fuzzer is one
# process on one core), in as many rounds as that takes, each round budget / rounds
# seconds, so that a target added to the list shortens the others' runs instead of
# lengthening the step. On two cores ten targets get 40 s each; more cores fuzz each
# target longer in the same wall time. No run is shorter than FUZZ_MIN_SECONDS (default 20). FUZZ_SECONDS, when set,
# fixes the time per target instead. However short its run, each target starts from all
# of its seeds, so every seed goes through the target's properties under ASan + UBSan.
set -euo pipefail
jobs=${JOBS:-$(nproc)}
budget=${FUZZ_BUDGET:-200}
min_seconds=${FUZZ_MIN_SECONDS:-20}

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
targets=()
for program in build/fuzz/fuzz/fuzz_*; do
  [ -f "$program" ] && [ -x "$program" ] && targets+=("$(basename "$program")")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets were built"; exit 1; }
parallel=$jobs
[ "$parallel" -gt "${#targets[@]}" ] && parallel=${#targets[@]}
# The targets run in rounds of $parallel; the budget divides among the rounds.
rounds=$(((${#targets[@]} + parallel - 1) / parallel))
seconds=${FUZZ_SECONDS:-$((budget / rounds))}
[ "$seconds" -lt "$min_seconds" ] && seconds=$min_seconds
echo "fuzz targets: ${targets[*]}"
echo "fuzzing each for ${seconds}s, $parallel at a time (budget ${budget}s)"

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

# $parallel at a time; each result is written to $out/<target>.status.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  (run "$target" && echo ok || echo failed) >"$out/$target.status" &
done
wait

status=0
for target in "${targets[@]}"; do
  ok=1
  [ "$(cat "$out/$target.status" 2>/dev/null)" = ok ] || ok=0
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
