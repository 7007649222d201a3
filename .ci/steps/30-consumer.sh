#!/usr/bin/env bash
# Proves that Varnelle can be consumed three ways, for a static and a shared library:
# find_package against an installed tree, add_subdirectory of the sources, and a plain
# g++ command with the flags from pkg-config. Each build runs the consumer program and
# checks what it prints; the installed tool must run too.
set -euo pipefail
jobs=${JOBS:-4}
root=$(pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

expected='https://example.org:8443/ 8444 https://example.org:9443/'
check_output() {  # check_output WHAT PROGRAM [ENV...]
  local what=$1 program=$2
  shift 2
  local got
  got=$(env "$@" "$program")
  if [ "$got" != "$expected" ]; then
    printf 'consumer (%s) printed:\n  %s\nexpected:\n  %s\n' "$what" "$got" "$expected" >&2
    exit 1
  fi
  echo "ok: $what"
}

command -v pkg-config >/dev/null || { echo "pkg-config is needed for this step" >&2; exit 1; }

for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  build="$work/build-$kind"
  prefix="$work/prefix-$kind"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
    -DVARNELLE_BUILD_TESTS=OFF -DVARNELLE_BUILD_BENCHMARKS=OFF -DVARNELLE_BUILD_EXAMPLES=OFF \
    -DVARNELLE_BUILD_TOOLS=ON -DVARNELLE_INSTALL=ON >/dev/null
  cmake --build "$build" -j "$jobs" >/dev/null
  cmake --install "$build" --prefix "$prefix" >/dev/null

  # The installed tool runs from the installed tree (for a shared library, through its
  # RPATH) and finds the library's version.
  got=$("$prefix/bin/varnelle" --version)
  [ "$got" = "varnelle 0.2.0" ] || { echo "installed tool ($kind): $got" >&2; exit 1; }
  got=$("$prefix/bin/varnelle" get "$root/examples/app.ini" server url --interpolate)
  [ "$got" = "https://harbour.example.org:8443/" ] || { echo "installed tool ($kind): $got" >&2; exit 1; }
  echo "ok: installed tool ($kind)"

  # 1. find_package against the installed tree.
  cmake -S "$root/tests/consumer" -B "$work/find-$kind" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$work/find-$kind" -j "$jobs" >/dev/null
  check_output "find_package, $kind" "$work/find-$kind/consumer"

  # 2. pkg-config with a plain compiler command. pkg-config lists only the library; the
  #    consumer chooses its standard (C++20 or later).
  export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
  if [ ! -d "$PKG_CONFIG_PATH" ]; then
    PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name varnelle.pc | head -n 1)")
  fi
  pkg-config --exists --print-errors 'varnelle >= 0.2.0'
  if [ "$kind" = static ]; then
    # shellcheck disable=SC2046  # the flags are meant to split into words
    g++ -std=c++20 -O1 -o "$work/pc-$kind" "$root/tests/consumer/main.cpp" $(pkg-config --cflags --libs --static varnelle)
    check_output "pkg-config, $kind" "$work/pc-$kind"
  else
    # shellcheck disable=SC2046
    g++ -std=c++20 -O1 -o "$work/pc-$kind" "$root/tests/consumer/main.cpp" $(pkg-config --cflags --libs varnelle)
    check_output "pkg-config, $kind" "$work/pc-$kind" LD_LIBRARY_PATH="$(pkg-config --variable=libdir varnelle)"
  fi
  unset PKG_CONFIG_PATH
done

# 3. add_subdirectory of the sources: no install, nothing but the library is built.
cmake -S "$root/tests/consumer" -B "$work/subdirectory" -DCMAKE_BUILD_TYPE=Release \
  -DVARNELLE_CONSUMER_USE_SUBDIRECTORY=ON -DVARNELLE_CONSUMER_SOURCE_DIR="$root" >/dev/null
cmake --build "$work/subdirectory" -j "$jobs" >/dev/null
check_output "add_subdirectory" "$work/subdirectory/consumer"
