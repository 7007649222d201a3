#!/usr/bin/env bash
# Installs, from the Debian archive, what building Varnelle needs and nothing more:
#
#   tools/bootstrap.sh tool     the compiler, CMake and nlohmann-json (the tool's language
#                               server reads and writes JSON): enough for the library, the
#                               tool and the examples
#   tools/bootstrap.sh test     the same, and GoogleTest, the Unicode database the tests
#                               read, and what the tool's tests run beside it (python3,
#                               crudini, setfacl and setfattr, and Neovim as a language
#                               server client)
#   tools/bootstrap.sh bench    the same as tool, and Google Benchmark and the peers it
#                               compares against (inih, SimpleIni, GLib)
#   tools/bootstrap.sh docs     Doxygen, for the API reference
#
# Packages already installed are left alone, so on a machine that has everything this
# only checks. Otherwise it runs apt-get as root, or through sudo when it is not root.
# Each command it runs is printed first. Debian and its derivatives only.
set -euo pipefail

usage() {
  echo "usage: tools/bootstrap.sh tool|test|bench|docs..." >&2
  exit 2
}
[ "$#" -gt 0 ] || usage

packages=(g++ cmake make nlohmann-json3-dev)
for what in "$@"; do
  case $what in
    tool) ;;
    test) packages+=(libgtest-dev libgmock-dev unicode-data python3 crudini acl attr neovim) ;;
    bench) packages+=(libbenchmark-dev pkg-config libinih-dev libsimpleini-dev libglib2.0-dev) ;;
    docs) packages+=(doxygen) ;;
    *) usage ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "bootstrap: already installed: ${packages[*]}"
  exit 0
fi

if ! command -v apt-get >/dev/null; then
  echo "bootstrap: apt-get not found; install these (or your system's equivalents): ${missing[*]}" >&2
  exit 1
fi
as_root=()
if [ "$(id -u)" != 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "bootstrap: not root and no sudo; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi

run() {
  echo "bootstrap: $*"
  "$@"
}
# A fresh machine has no package lists yet; an update that fails (no network) still
# leaves whatever lists are cached for the install to try.
run "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q || echo "bootstrap: apt-get update failed; trying the cached package lists" >&2
run "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
