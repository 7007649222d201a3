#!/usr/bin/env bash
# Runs the whole benchmark, one process per group of benchmarks that are compared with each
# other, and prints the table of ratios (bench/report.py).
#
#   bench/run_all.sh [path/to/varnelle_bench] [output dir]
#   CORE=3 REPS=3 bench/run_all.sh build/bench/bench/varnelle_bench /tmp/bench-results
#   ONLY='^(read|lookup)' bench/run_all.sh     # only the groups whose names match
#
# Why one process per group: a data set of 1,000,000 options, or the churn of copying one,
# leaves the heap fragmented, and whatever runs after it in the same process allocates into
# the holes and runs several times slower. Within a group the repetitions are interleaved
# at random, so that a slow spell of a shared machine falls on every contestant alike.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/bench/bench/varnelle_bench}
out=${2:-$here/../build/bench-results}
core=${CORE:-2}
reps=${REPS:-3}
mkdir -p "$out"

groups=()
for layout in one_section spread; do
  for n in 1000 100000 1000000; do
    # The copy baseline churns through whole copies of the data: a process of its own.
    groups+=("edit_${layout}_${n}|^(Set/(Varnelle|StdMapInPlace)(HotKey)?|Get/[^/]+/[^/]+)/${layout}/${n}\$")
    groups+=("editcopy_${layout}_${n}|^Set/StdMapCopy/${layout}/${n}\$")
  done
done
for size in 4KB 6.5KB 1MB 10MB 100MB; do groups+=("read_${size}|^Read/.*/${size}(/|\$)"); done
# Hits and misses of one size share a process: the loaded structures are kept for both.
for size in 6.5KB 1MB 100MB; do groups+=("lookup_${size}|^Lookup(Miss)?/.*/${size}(/|\$)"); done
for size in 4KB 10MB; do groups+=("write_${size}|^Write/.*/${size}\$"); done
groups+=("interp|^Interp/")
groups+=("huge|^Huge/")
groups+=("diff|^Diff/")
groups+=("document|^Document/")

for g in "${groups[@]}"; do
  name=${g%%|*}
  filter=${g#*|}
  if [ -n "${ONLY:-}" ] && ! [[ $name =~ $ONLY ]]; then continue; fi
  echo "== $name ($filter)" >&2
  taskset -c "$core" "$bin" --benchmark_filter="$filter" --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true --benchmark_display_aggregates_only=true \
    --benchmark_out="$out/$name.json" --benchmark_out_format=json >&2
done
python3 "$here/report.py" "$out"/*.json
