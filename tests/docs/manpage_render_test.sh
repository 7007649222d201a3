#!/usr/bin/env bash
# Renders the manual page as man(1) shows it and checks that an administrator finds the
# sections a manual page has, the environment variables the tool reads, and no path of a
# build tree (the page is installed, the build tree is not).
#   manpage_render_test.sh PAGE BUILD_DIR SOURCE_DIR
# Exits 77 (skipped) where neither man nor groff is installed.
set -uo pipefail
page=$1 build_dir=$2 source_dir=$3

if command -v man >/dev/null && command -v col >/dev/null; then
  text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>/dev/null | col -b)
elif command -v groff >/dev/null; then
  text=$(groff -man -Tutf8 -P-c -P-b -P-u "$page" 2>/dev/null)
else
  echo "neither man nor groff is installed: the manual page is not rendered (skipped)"
  exit 77
fi
failed=0
fail() {
  printf 'FAIL: %s\n' "$1"
  failed=1
}
[ -n "$text" ] || { echo "FAIL: the page renders to nothing"; exit 1; }

# The sections, each a heading at the start of a line, in this order.
want="NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS EXIT_STATUS ENVIRONMENT FILES EXAMPLES SEE_ALSO"
got=$(printf '%s\n' "$text" | grep -E '^[A-Z][A-Z ]+$' | tr ' ' _ | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$want" ] || fail "sections: '$got', expected '$want'"

section() {  # the text of section $1, up to the next heading
  printf '%s\n' "$text" | awk -v h="$1" '$0 == h { on = 1; next } on && /^[A-Z][A-Z ]+$/ { exit } on'
}
# Every variable the tool reads by name is in ENVIRONMENT.
env_text=$(section ENVIRONMENT)
vars=$(grep -rhoE 'getenv\("[A-Za-z_][A-Za-z0-9_]*"\)' "$source_dir/tools" "$source_dir/src" |
  sed -E 's/getenv\("(.*)"\)/\1/' | sort -u)
[ -n "$vars" ] || fail "no getenv found under $source_dir"
for v in $(printf "%s\n" $vars VARNELLE_ETCD_PASSWORD | sort -u); do
  [[ $env_text == *"$v"* ]] || fail "ENVIRONMENT does not name $v"
done
see_also=$(section "SEE ALSO")
for ref in 'crudini(1)' 'git-config(1)' 'systemd-analyze(1)'; do
  [[ $see_also == *"$ref"* ]] || fail "SEE ALSO does not name $ref"
done
# The section is read whole before it is searched: under pipefail, a grep -q that stops at
# its first match would fail the pipeline whenever the writer is still writing.
synopsis=$(section SYNOPSIS)
for cmd in get set check diff list explain; do
  printf '%s\n' "$synopsis" | grep "^ *varnelle $cmd " >/dev/null || fail "SYNOPSIS does not show varnelle $cmd"
done

# No path of a build tree: this one, the presets' and the tool's place in one.
for path in "$build_dir" build/dev build/release build/asan build/clang tools/varnelle/varnelle CMakeFiles; do
  [[ $text == *"$path"* ]] && fail "the page names the build tree: $path"
done
exit "$failed"
