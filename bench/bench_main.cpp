// The benchmark program's entry point.
// SPDX-License-Identifier: MIT
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
