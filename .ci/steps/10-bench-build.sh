#!/usr/bin/env bash
# Builds the benchmark program with its peers and runs each benchmark once on small
# inputs, so that the benchmarks cannot rot. The large sizes (100,000 and 1,000,000
# options, 10 MB and 100 MB texts) and the Huge/ cases are left out: they take minutes.
set -euo pipefail
cmake --preset bench
cmake --build --preset bench -j "${JOBS:-4}"
out=$(./build/bench/bench/varnelle_bench --benchmark_min_time=0.001 \
  --benchmark_filter='-/(100000|1000000|10MB|100MB)(/|$)|^Huge/' 2>&1)
# A benchmark that cannot do its work (a load that fails, a key not found, results that
# differ) reports an error but still exits 0.
if grep -q 'ERROR OCCURRED' <<<"$out"; then
  grep 'ERROR OCCURRED' <<<"$out" >&2
  exit 1
fi
