#!/usr/bin/env bash
# Builds and installs Varnelle and consumes it in each of the ways docs/install.md shows,
# running that page's own snippets (taken from the page, so that they cannot drift), for a
# static and a shared library: find_package against the installed tree and a plain compiler
# command with pkg-config's flags; then FetchContent and add_subdirectory of the sources.
# The program built each time is the page's first program, examples/quickstart.cpp, and it
# must print examples/quickstart.expected. The installed tool, its manual page, its
# completion and the docs must be in the installed tree. Also checks that the page's
# options table lists every VARNELLE_* option. When the etcd add-on is built (libcurl
# found), the core's consumer is also configured with no libcurl visible, and a program of
# the add-on is built through the page's COMPONENTS etcd and varnelle-etcd snippets.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
doc=docs/install.md
work=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT

command -v pkg-config >/dev/null || { echo "pkg-config is needed for this step" >&2; exit 1; }

snippet() {  # snippet NAME: the code block after "<!-- checked: NAME -->" in the page
  local text
  text=$(awk -v mark="<!-- checked: $1 -->" '
    $0 == mark { marked = 1; next }
    marked && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }' "$doc")
  [ -n "$text" ] || { echo "$doc has no snippet marked '$1'" >&2; exit 1; }
  printf '%s\n' "$text"
}
run_logged() {  # run_logged WHAT DIR SCRIPT: runs a shell snippet, showing its output on failure
  local what=$1 dir=$2 script=$3
  if ! (cd "$dir" && bash -euo pipefail -c "$script") >"$work/log" 2>&1; then
    echo "---- $what failed:" >&2
    printf '%s\n' "$script" >&2
    cat "$work/log" >&2
    exit 1
  fi
}
check_program() {  # check_program WHAT PROGRAM [ENV...]
  local what=$1 program=$2
  shift 2
  if ! env "$@" "$program" >"$work/printed"; then
    echo "consumer ($what) failed" >&2
    exit 1
  fi
  if ! diff -u --label examples/quickstart.expected --label "consumer ($what)" \
    "$root/examples/quickstart.expected" "$work/printed" >&2; then
    exit 1
  fi
  echo "ok: $what"
}
cmake_app() {  # cmake_app WHAT DIR SNIPPET [CONFIGURE-ARGS...]: builds DIR/app from a CMakeLists snippet
  local what=$1 dir=$2 name=$3
  shift 3
  mkdir -p "$dir"
  snippet "$name" >"$dir/CMakeLists.txt"
  cp "$root/examples/quickstart.cpp" "$dir/main.cpp"
  run_logged "$what" "$dir" "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release $* && cmake --build build -j $jobs"
  check_program "$what" "$dir/build/app"
}

# A program of the etcd add-on that needs no server: the client checks its options and
# makes no request.
etcd_program() {  # etcd_program DIR
  cat >"$1/main.cpp" <<'CPP'
#include <iostream>

#include <varnelle/etcd.hpp>

int main() {
  varnelle::etcd::ClientOptions options;
  options.endpoints = {"http://127.0.0.1:2379"};
  const auto client = varnelle::etcd::Client::connect(options);
  options.endpoints = {"ftp://127.0.0.1:2379"};
  const auto refused = varnelle::etcd::Client::connect(options);
  const bool ok = client.has_value() && !refused.has_value() &&
                  refused.error().kind == varnelle::etcd::Error::Kind::options;
  std::cout << (ok ? "etcd: ok" : "etcd: wrong") << '\n';
  return ok ? 0 : 1;
}
CPP
}
check_etcd_program() {  # check_etcd_program WHAT PROGRAM [ENV...]
  local what=$1 program=$2
  shift 2
  local got
  got=$(env "$@" "$program") || { echo "consumer ($what) failed: $got" >&2; exit 1; }
  [ "$got" = "etcd: ok" ] || { echo "consumer ($what) printed: $got" >&2; exit 1; }
  echo "ok: $what"
}

# The options table names every option and cache variable the build defines.
mapfile -t options < <(git ls-files 'CMakeLists.txt' '*/CMakeLists.txt' '*.cmake' | xargs perl -0777 -ne '
  while (/\b(option|set)\(\s*(VARNELLE_\w+)([^)]*)\)/g) {
    my ($command, $name, $rest) = ($1, $2, $3);
    print "$name\n" if $command eq "option" || $rest =~ /\bCACHE\b/;
  }' |
  sort -u)
missing=()
for o in "${options[@]}"; do
  grep -q "^| \`$o\` |" "$doc" || missing+=("$o")
done
if [ "${#missing[@]}" -ne 0 ]; then
  echo "$doc's options table lacks: ${missing[*]}" >&2
  exit 1
fi
echo "ok: the options table lists all ${#options[@]} options"

for kind in static shared; do
  shared=OFF
  [ "$kind" = shared ] && shared=ON
  dir=$work/$kind
  prefix=$dir/prefix
  mkdir -p "$dir"
  ln -s "$root" "$dir/varnelle"
  # The page's install commands, with this run's prefix, job count and library kind.
  install=$(snippet install | sed -e "s|/opt/varnelle|$prefix|g" -e "s|-j 8|-j $jobs|" \
    -e "/^cmake -S /s|\$| -DBUILD_SHARED_LIBS=$shared|")
  run_logged "install ($kind)" "$dir" "$install"

  # The installed tool runs from the installed tree (for a shared library, through its
  # RPATH), with its manual page, completion and the docs beside it.
  got=$("$prefix/bin/varnelle" --version)
  want="varnelle $(sed -nE 's/^project\(varnelle VERSION ([0-9.]+).*/\1/p' CMakeLists.txt)"
  [ "$got" = "$want" ] || { echo "installed tool ($kind): $got, expected $want" >&2; exit 1; }
  got=$("$prefix/bin/varnelle" get "$root/examples/app.ini" server url --interpolate)
  [ "$got" = "https://harbour.example.org:8443/" ] || { echo "installed tool ($kind): $got" >&2; exit 1; }
  for f in share/man/man1/varnelle.1 share/bash-completion/completions/varnelle \
    share/doc/varnelle/README.md share/doc/varnelle/docs/guide.md share/doc/varnelle/docs/install.md; do
    [ -f "$prefix/$f" ] || { echo "not installed ($kind): $f" >&2; exit 1; }
  done
  echo "ok: installed tool, manual page, completion and docs ($kind)"

  cmake_app "find_package, $kind" "$dir/find" find_package "-DCMAKE_PREFIX_PATH=$prefix"

  if compgen -G "$prefix/lib/libvarnelle_etcd.*" >/dev/null; then
    # The core's package needs no libcurl, even in a tree that holds the etcd add-on.
    cmake_app "find_package without libcurl, $kind" "$dir/find-nocurl" find_package \
      "-DCMAKE_PREFIX_PATH=$prefix" -DCMAKE_DISABLE_FIND_PACKAGE_CURL=ON
    # The tool's etcd side is installed beside it and reached through it: no member
    # answers at port 1 (status 4), where a missing varnelle-etcd is a usage error (2).
    [ -x "$prefix/bin/varnelle-etcd" ] || { echo "not installed ($kind): bin/varnelle-etcd" >&2; exit 1; }
    status=0
    "$prefix/bin/varnelle" get --etcd=http://127.0.0.1:1 --prefix=/app s k 2>"$work/log" || status=$?
    [ "$status" = 4 ] || { echo "installed tool's etcd side ($kind): status $status" >&2; cat "$work/log" >&2; exit 1; }
    echo "ok: installed varnelle-etcd ($kind)"

    mkdir -p "$dir/find-etcd"
    snippet find_package-etcd >"$dir/find-etcd/CMakeLists.txt"
    etcd_program "$dir/find-etcd"
    run_logged "find_package COMPONENTS etcd, $kind" "$dir/find-etcd" \
      "cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=$prefix && cmake --build build -j $jobs"
    check_etcd_program "find_package COMPONENTS etcd, $kind" "$dir/find-etcd/build/app"

    # A static add-on needs libcurl at link time: --static, as the page says.
    mkdir -p "$dir/pc-etcd"
    etcd_program "$dir/pc-etcd"
    pc_etcd=$(snippet pkg-config-etcd | sed "s|/opt/varnelle|$prefix|g")
    [ "$kind" = static ] && pc_etcd=${pc_etcd//pkg-config --cflags/pkg-config --static --cflags}
    run_logged "pkg-config varnelle-etcd, $kind" "$dir/pc-etcd" "$pc_etcd"
    check_etcd_program "pkg-config varnelle-etcd, $kind" "$dir/pc-etcd/app" LD_LIBRARY_PATH="$prefix/lib"
  fi

  # pkg-config with the page's plain compiler command: no -std of its own, so the flags
  # must carry it.
  mkdir -p "$dir/pc"
  cp "$root/examples/quickstart.cpp" "$dir/pc/main.cpp"
  run_logged "pkg-config, $kind" "$dir/pc" "$(snippet pkg-config | sed "s|/opt/varnelle|$prefix|g")"
  check_program "pkg-config, $kind" "$dir/pc/app" LD_LIBRARY_PATH="$prefix/lib"
done

# From the sources: FetchContent pointed at this checkout (no download), and
# add_subdirectory of a copy in the tree. Nothing but the library is built.
cmake_app "FetchContent" "$work/fetch" FetchContent "-DFETCHCONTENT_SOURCE_DIR_VARNELLE=$root" \
  -DFETCHCONTENT_FULLY_DISCONNECTED=ON
mkdir -p "$work/subdirectory/third_party"
ln -s "$root" "$work/subdirectory/third_party/varnelle"
cmake_app "add_subdirectory" "$work/subdirectory" add_subdirectory
