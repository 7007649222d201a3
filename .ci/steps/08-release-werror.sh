#!/usr/bin/env bash
# Builds the whole project (library, tool, examples, tests, benchmarks and the etcd add-on)
# with g++ in Release with warnings as errors: the optimiser's flow analysis reports what
# a Debug build never sees (-Wmaybe-uninitialized, -Wstringop-overflow, -Warray-bounds).
# The benchmark step (10-bench-build.sh) runs its benchmarks from this build, as its
# compile flags are the bench preset's (Release) plus -Werror. The tests are not run
# here: the AddressSanitizer run already runs them optimised (-O2, NDEBUG).
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${JOBS:-$(nproc)}
# The release-werror preset, with g++, the tests and the etcd add-on asked for by name.
cmake --preset release-werror -DCMAKE_CXX_COMPILER=g++ -DVARNELLE_BUILD_TESTS=ON -DVARNELLE_BUILD_ETCD=ON
cmake --build --preset release-werror -j "$jobs"
