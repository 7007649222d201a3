#!/usr/bin/env bash
# Regenerates docs/benchmarks.md and its charts from a new run of the whole benchmark:
# builds the bench preset, runs bench/run_all.sh into docs/benchmarks/results/ (the JSON
# files are kept, with a description of the machine), then draws the charts.
#
#   bench/figures.sh                      JOBS=6 CORE=2 REPS=3 by default
#   NOTE='other jobs ran on other cores' bench/figures.sh
#
# The whole run takes about a quarter of an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-6}
results=docs/benchmarks/results

cmake --preset bench
cmake --build --preset bench -j "$jobs"

rm -rf "$results"
mkdir -p "$results"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/bench/CMakeCache.txt)
{
  echo "CPU:       $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1) ($(nproc --all) logical cores); run pinned to core ${CORE:-2}"
  echo "Memory:    $(awk '/^MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "System:    $(. /etc/os-release && echo "$PRETTY_NAME"), $(uname -sr)"
  echo "Compiler:  $("${compiler:-c++}" --version | head -n 1), CMAKE_BUILD_TYPE=Release"
  echo "Peers:     $(dpkg-query -W -f='${Package} ${Version}  ' libinih-dev libsimpleini-dev libglib2.0-dev libbenchmark-dev 2>/dev/null || echo 'versions unknown')"
  echo "Source:    commit $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- src include 'bench/*.cpp' 'bench/*.hpp' bench/CMakeLists.txt || echo ' with local changes'), $(date -u +%Y-%m-%d)"
  echo "Run:       REPS=${REPS:-3} repetitions per benchmark, medians shown"
  if [ -n "${NOTE:-}" ]; then echo "Note:      $NOTE"; fi
} >"$results/machine.txt"
cat "$results/machine.txt"

bench/run_all.sh build/bench/bench/varnelle_bench "$results" >/dev/null
python3 bench/charts.py "$results"
