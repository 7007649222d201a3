#!/usr/bin/env bash
# Builds the benchmark program with its peers and runs each benchmark once on small
# inputs, so that the benchmarks cannot rot.
set -euo pipefail
cmake --preset bench
cmake --build --preset bench -j "${JOBS:-4}"
./build/bench/bench/varnelle_bench --benchmark_min_time=0.001 --benchmark_filter='4KB|/1000$|Small' >/dev/null
