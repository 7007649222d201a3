#!/usr/bin/env bash
# Runs the README's two commands, exactly as the README writes them, in a fresh minimal
# Debian 12 root (mmdebstrap --variant=apt, plus git) holding a clean clone of this
# repository at HEAD: whatever the commands need beyond that, they must install themselves.
# Needs root (chroot, mounts) and Debian's archive; the mirror is the host's own. Prints how
# long each part took.
#
# The bootstrapped base (Debian, apt and git: nothing of this repository) is kept as a
# tarball in FRESH_ROOT_CACHE (default /var/cache/varnelle-ci), named by a hash of what
# makes it (suite, variant, packages, mirror, architecture), and unpacked from there by
# later runs; one older than FRESH_ROOT_MAX_DAYS (default 7) is bootstrapped again. The
# root is still fresh where it matters: nothing the README's commands install is in it,
# and they update the package lists themselves. FRESH_ROOT_CACHE= (empty) bootstraps
# every time.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$(pwd)
jobs=${JOBS:-$(nproc)}
cache=${FRESH_ROOT_CACHE-/var/cache/varnelle-ci}
max_days=${FRESH_ROOT_MAX_DAYS:-7}
started=$(date +%s)
last=$started
elapsed() {  # elapsed WHAT: the time since the last mark, and the total
  local now
  now=$(date +%s)
  printf 'fresh-root: %s took %ds (%ds in all)\n' "$1" $((now - last)) $((now - started))
  last=$now
}

if [ "$(id -u)" != 0 ]; then
  echo "fresh-root: needs root (mmdebstrap, chroot and mounts)" >&2
  exit 1
fi
command -v mmdebstrap >/dev/null || { echo "fresh-root: mmdebstrap is not installed" >&2; exit 1; }

# The two commands: the command lines of the first sh block after the marker comment.
mapfile -t commands < <(awk '
  /<!-- fresh-machine commands/ { marked = 1; next }
  marked && !inside && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit }
  inside && NF && $1 !~ /^#/ { print }' README.md)
if [ "${#commands[@]}" -ne 2 ]; then
  echo "fresh-root: expected two commands in README.md's marked block, found ${#commands[@]}" >&2
  exit 1
fi

# The host's Debian mirror (one-line or deb822 sources), else deb.debian.org.
mirror=$(
  {
    cat /etc/apt/sources.list 2>/dev/null || true
    for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && cat "$f"
    done
  } | awk '
    /^[ \t]*deb[ \t]/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) { print $i; break } }
    /^URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
    grep -E '://[^ ]+/debian/?$' | head -n 1 || true
)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d "${TMPDIR:-/var/tmp}/varnelle-fresh-root.XXXXXX")
rootfs=$work/root
mounted=()
partial=
cleanup() {
  local i
  [ -n "$partial" ] && rm -f "$partial"
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[$i]}" 2>/dev/null || umount -l "${mounted[$i]}" || true
  done
  # Never remove through a mount that is still there (the host's /dev above all).
  if grep -qF " $work/" /proc/mounts; then
    echo "fresh-root: mounts remain under $work; left it in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

suite=bookworm variant=apt include=git
bootstrap=(mmdebstrap --quiet --variant="$variant" --include="$include" "$suite")
key=$(printf '%s\n' "$suite" "$variant" "$include" "$mirror" "$(dpkg --print-architecture)" |
  sha256sum | cut -c1-16)
tarball=${cache:+$cache/fresh-root-$suite-$key.tar}
if [ -n "$tarball" ] && [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime -"$max_days")" ]; then
  echo "fresh-root: unpacking the cached Debian 12 base $tarball"
  mkdir -p "$rootfs"
  tar -C "$rootfs" --numeric-owner -xpf "$tarball"
  elapsed "unpacking the cached base"
elif [ -n "$tarball" ] && mkdir -p "$cache" 2>/dev/null && [ -w "$cache" ]; then
  echo "fresh-root: bootstrapping Debian 12 from $mirror into $tarball"
  # Written under a name of its own and renamed when whole, so that a run stopped half
  # way leaves no broken base behind (cleanup removes the partial file).
  partial=$tarball.partial.$$
  "${bootstrap[@]}" --format=tar "$partial" "deb $mirror $suite main"
  mv -f "$partial" "$tarball"
  mkdir -p "$rootfs"
  tar -C "$rootfs" --numeric-owner -xpf "$tarball"
  elapsed "bootstrap (kept for later runs)"
else
  echo "fresh-root: bootstrapping Debian 12 from $mirror into $rootfs"
  "${bootstrap[@]}" "$rootfs" "deb $mirror $suite main"
  elapsed "bootstrap"
fi

git clone --quiet --no-hardlinks "$repo" "$rootfs/root/varnelle"
git -C "$rootfs/root/varnelle" log -1 --format='fresh-root: clone of %H'

cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf" 2>/dev/null || true
mount_in() {  # mount_in TARGET MOUNT-ARGS...
  local target=$rootfs$1
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mount_in /proc -t proc proc
mount_in /sys -t sysfs sysfs
mount_in /dev --bind /dev
mount_in /dev/pts -t devpts devpts
mount_in /dev/shm -t tmpfs tmpfs

for i in 0 1; do
  echo "fresh-root: running: ${commands[$i]}"
  chroot "$rootfs" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 CI=true CMAKE_BUILD_PARALLEL_LEVEL="$jobs" \
    /bin/bash -euo pipefail -c 'cd /root/varnelle && eval "$1"' bash "${commands[$i]}"
  elapsed "command $((i + 1))"
done
echo "fresh-root: both README commands passed"
