#!/usr/bin/env bash
# Runs each benchmark once on small inputs, so that the benchmarks cannot rot. The large
# sizes (100,000 and 1,000,000 options, 10 MB and 100 MB texts) and the Huge/ cases are
# left out: they take minutes.
#
# The program comes from the release build with warnings as errors (08-release-werror.sh)
# when that tree is there, as in a full CI run: its flags are the bench preset's plus
# -Werror, so building the bench preset as well would compile the same objects twice.
# Run alone, this step builds the bench preset.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
if [ -f build/release-werror/CMakeCache.txt ] &&
  grep -qx 'VARNELLE_BUILD_BENCHMARKS:BOOL=ON' build/release-werror/CMakeCache.txt; then
  tree=build/release-werror
  cmake --build "$tree" -j "$jobs" --target varnelle_bench
else
  tree=build/bench
  cmake --preset bench
  cmake --build --preset bench -j "$jobs"
fi
echo "benchmarks from $tree"
out=$("./$tree/bench/varnelle_bench" --benchmark_min_time=0.001 \
  --benchmark_filter='-/(100000|1000000|10MB|100MB)(/|$)|^Huge/' 2>&1)
# A benchmark that cannot do its work (a load that fails, a key not found, results that
# differ) reports an error but still exits 0.
if grep -q 'ERROR OCCURRED' <<<"$out"; then
  grep 'ERROR OCCURRED' <<<"$out" >&2
  exit 1
fi
