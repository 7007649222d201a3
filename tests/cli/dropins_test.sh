#!/usr/bin/env bash
# Drop-ins as systemd reads them, and edits of one file of a stack.
#   dropins_test.sh BINARY
# Builds systemd-style trees (a main file, drop-ins in /etc, /run, /usr/local/lib and
# /usr/lib, masks, a name in two directories, links) under a temporary root and holds
# `list`, `get` and `explain --dropins-for NAME --root DIR` to what
# `systemd-analyze cat-config --root DIR NAME` reads (those checks are skipped, with a
# message, where systemd-analyze is absent). Then the --layer edits, each written as the
# command and the result it must give.
# SPDX-License-Identifier: MIT
set -u

V=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-dropins.XXXXXX")
trap '[ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
. "$(dirname "$0")/harness.sh"

put() {  # put FILE TEXT
  mkdir -p "$(dirname "$1")"
  printf '%s' "$2" >"$1"
}

# ---------------------------------------------------------------------------------------
# Trees, each a function of its root.

# A main file in /etc over one in /usr/lib, drop-ins in every directory, a name in two of
# them, a mask of a vendor drop-in, a file that is no drop-in, a hidden one.
tree_full() {
  put "$1/usr/lib/app.conf" $'[server]\nport = 80\nhost = vendor\n[log]\nlevel = info\n'
  put "$1/etc/app.conf" $'[server]\nport = 8080\n'
  put "$1/usr/lib/app.conf.d/10-base.conf" $'[server]\nworkers = 2\nhost = base\n'
  put "$1/etc/app.conf.d/10-base.conf" $'[server]\nworkers = 4\n'
  put "$1/run/app.conf.d/20-runtime.conf" $'[server]\nport = 9000\n[log]\nlevel = debug\n'
  put "$1/usr/local/lib/app.conf.d/15-local.conf" $'[log]\nfile = /var/log/app\nlevel = warn\n'
  put "$1/usr/lib/app.conf.d/50-tls.conf" $'[tls]\nenabled = yes\n'
  ln -s /dev/null "$1/etc/app.conf.d/50-tls.conf"
  put "$1/usr/lib/app.conf.d/90-last.conf" $'[server]\nhost = last\n'
  put "$1/usr/lib/app.conf.d/README" 'not a drop-in'
  put "$1/etc/app.conf.d/.hidden.conf" $'[server]\nport = 1\n'
}

# No main file anywhere: only drop-ins, the same name in /run and /usr/lib.
tree_no_main() {
  put "$1/usr/lib/app.conf.d/10-a.conf" $'[s]\nk = usr\nonly = usr\n'
  put "$1/run/app.conf.d/10-a.conf" $'[s]\nk = run\n'
  put "$1/usr/local/lib/app.conf.d/20-b.conf" $'[s]\nm = local\n'
}

# A name with a directory, as systemd's own: the main file only in /usr/lib, /run's over
# /usr/local/lib's, and a link (relative, inside the root) as a drop-in.
tree_nested() {
  put "$1/usr/lib/systemd/journald.conf" $'[Journal]\nStorage = auto\nCompress = yes\n'
  put "$1/usr/local/lib/systemd/journald.conf" $'[Journal]\nStorage = volatile\n'
  put "$1/run/systemd/journald.conf.d/50-size.conf" $'[Journal]\nSystemMaxUse = 1G\n'
  put "$1/etc/shared/journal.conf" $'[Journal]\nCompress = no\n'
  mkdir -p "$1/etc/systemd/journald.conf.d"
  ln -s ../../shared/journal.conf "$1/etc/systemd/journald.conf.d/60-shared.conf"
}

# ---------------------------------------------------------------------------------------
# Equal in meaning to systemd-analyze cat-config

# cat_stack ROOT NAME DIR: splits what cat-config prints into one file per "# PATH" block
# under DIR (in its order), and prints the -f flags of a stack of them; the paths of the
# blocks go to DIR/paths, the masks (links to /dev/null) to DIR/masks.
cat_stack() {
  local root=$1 name=$2 dir=$3 n=0 line
  mkdir -p "$dir"
  : >"$dir/paths"
  : >"$dir/masks"
  systemd-analyze cat-config --root "$root" "$name" >"$dir/all" 2>"$dir/err" || return 1
  while IFS= read -r line; do
    if [[ $line == "# $root/"* ]]; then
      n=$((n + 1))
      printf '%s\n' "${line#\# }" >>"$dir/paths"
      [ -L "${line#\# }" ] && [ "$(readlink "${line#\# }")" = /dev/null ] && printf '%s\n' "${line#\# }" >>"$dir/masks"
      : >"$dir/$n.conf"
    elif [ $n -gt 0 ]; then
      printf '%s\n' "$line" >>"$dir/$n.conf"
    fi
  done <"$dir/all"
  for ((i = 1; i <= n; i++)); do printf -- '-f\n%s\n' "$dir/$i.conf"; done
}

compare_with_cat_config() {  # compare_with_cat_config TREE NAME
  local tree=$1 name=$2 root="$T/$1/root" cc="$T/$1/cc"
  mkdir -p "$root"
  "$tree" "$root"
  local -a flags
  mapfile -t flags < <(cat_stack "$root" "$name" "$cc")
  if [ ! -s "$cc/all" ]; then
    fail "$tree: systemd-analyze cat-config printed nothing" "$(cat "$cc/err")"
    return
  fi
  # The effective values: the blocks cat-config prints, as a stack in its order.
  "$V" list "${flags[@]}" >"$T/want_list" 2>&1
  expect "$tree: list --dropins-for means what cat-config reads" 0 "$(cat "$T/want_list")
" "" list --dropins-for "$name" --root "$root"
  # Each option's winner is the file whose block cat-config prints last among those that
  # set it; every option's value through get, too.
  local line key section option path want got
  while IFS= read -r line; do
    key=${line%%=*}
    section=${key%.*}
    option=${key##*.}
    "$V" explain "${flags[@]}" "$section" "$option" >"$T/cc_explain"
    want=$(sed -n 's/^\* \([^:]*\):.*/\1/p' "$T/cc_explain")
    want=$(sed -n "$(basename "$want" .conf)p" "$cc/paths")
    got=$("$V" explain --dropins-for "$name" --root "$root" "$section" "$option" | sed -n 's/^\* \([^:]*\):.*/\1/p')
    checks=$((checks + 1))
    # A drop-in that is a link is named where it leads inside the root.
    [ -L "$want" ] && want=$(cd "$(dirname "$want")" && realpath "$(readlink "$want")")
    [ "$got" = "$want" ] || fail "$tree: explain $section $option: winner $got, cat-config's $want"
    expect "$tree: get $section $option" 0 "${line#*=}
" "" get --dropins-for "$name" --root "$root" "$section" "$option"
  done <"$T/want_list"
  # The masks cat-config shows, and where explain and list --show-origin show them.
  local masks=""
  while IFS= read -r path; do masks+="$path	(masked by a link to /dev/null)
"; done <"$cc/masks"
  "$V" list --show-origin --dropins-for "$name" --root "$root" >"$T/masked_list"
  same_text "$tree: list --show-origin shows the masks" "$masks" <(grep '(masked' "$T/masked_list")
}

if command -v systemd-analyze >/dev/null; then
  compare_with_cat_config tree_full app.conf
  compare_with_cat_config tree_no_main app.conf
  compare_with_cat_config tree_nested systemd/journald.conf
else
  echo "SKIP: systemd-analyze is not installed (Debian: systemd); the comparisons with cat-config did not run"
fi

# The same, written out, so that it holds without systemd-analyze too.
R="$T/full/root"
mkdir -p "$R"
tree_full "$R"
expect "explain: the winner of a name in two directories is /etc's, the mask listed" 0 "  $R/etc/app.conf.d/50-tls.conf	(masked by a link to /dev/null)
* $R/etc/app.conf.d/10-base.conf:2:11	server.workers=4
" "" explain --dropins-for app.conf --root "$R" server workers
expect "list --show-origin: /etc's main file, drop-ins by name across directories" 0 "$R/etc/app.conf.d/50-tls.conf	(masked by a link to /dev/null)
$R/usr/local/lib/app.conf.d/15-local.conf:2:8	log.file=/var/log/app
$R/run/app.conf.d/20-runtime.conf:4:9	log.level=debug
$R/usr/lib/app.conf.d/90-last.conf:2:8	server.host=last
$R/run/app.conf.d/20-runtime.conf:2:8	server.port=9000
$R/etc/app.conf.d/10-base.conf:2:11	server.workers=4
" "" list --show-origin --dropins-for app.conf --root "$R"

# The root is a prefix: a link inside it never leads out of it, whether absolute or
# climbing with "..".
R="$T/links/root"
put "$R/srv/shared.conf" $'[s]\nfrom = inside\n'
put "$T/links/outside.conf" $'[s]\nfrom = OUTSIDE\n'
mkdir -p "$R/etc/app.conf.d" "$R/usr/lib"
ln -s /srv/shared.conf "$R/etc/app.conf.d/10-abs.conf"
ln -s ../../../../../../../../outside.conf "$R/etc/app.conf.d/20-up.conf"
put "$R/outside.conf" $'[s]\nup = inside\n'
ln -s /srv/shared.conf "$R/usr/lib/app.conf"
expect "links are followed inside the root only" 0 "$R/srv/shared.conf:2:8	s.from=inside
$R/outside.conf:2:6	s.up=inside
" "" list --show-origin --dropins-for app.conf --root "$R"

expect "--root alone" 2 "" "varnelle list: option '--root' needs '--dropins-for'
Try 'varnelle list --help'.
" list --root "$R" -f x.conf
expect "--dropins-for with --dropins" 2 "" "varnelle list: options '--dropins' and '--dropins-for' cannot be combined
Try 'varnelle list --help'.
" list --dropins-for app.conf --dropins d
expect "--dropins-for of an absolute path" 2 "" "varnelle list: invalid --dropins-for '/etc/app.conf'; expected a name relative to /etc, as systemd/journald.conf
Try 'varnelle list --help'.
" list --dropins-for /etc/app.conf

# ---------------------------------------------------------------------------------------
# Edits through a stack: --layer

E="$T/edit"
reset_edit() {
  rm -rf "$E"
  put "$E/usr/app.conf" $'[server]\nport = 80\nhost = vendor\n'
  put "$E/etc/app.conf" $'[server]\nport = 8080\n'
  put "$E/etc/app.conf.d/10-host.conf" $'[server]\nhost = web\n'
  mkdir -p "$E/usr/app.conf.d"
}

# --layer matches the file by identity, not by spelling.
reset_edit
CWD="$E" expect "--layer ./etc/app.conf for -f etc/app.conf" 0 "" "" \
  set -f usr/app.conf -f etc/app.conf --layer ./etc/app.conf server workers 4
same_text "the stack's file edited" $'[server]\nport = 8080\nworkers = 4\n' "$E/etc/app.conf"
CWD="$E" expect "--layer \$PWD/etc/app.conf for -f etc/app.conf" 0 "" "" \
  del -f usr/app.conf -f etc/app.conf --layer "$E/etc/app.conf" server workers
same_text "and edited back" $'[server]\nport = 8080\n' "$E/etc/app.conf"
ln -s etc/app.conf "$E/alias.conf"
CWD="$E" expect "--layer through a link to the stack's file" 0 "" "" \
  set -f usr/app.conf -f etc/app.conf --layer alias.conf server port 8081
same_text "the file the link names" $'[server]\nport = 8081\n' "$E/etc/app.conf"
CWD="$E" expect "--layer of a file outside the stack" 2 "" "varnelle: --layer alias.conf/../usr/app.conf is not a file of the stack
" set -f etc/app.conf --layer alias.conf/../usr/app.conf server port 1

# A missing optional file of the stack is created.
reset_edit
mkdir -p "$E/home"
CWD="$E" expect "--layer of a missing -f ?FILE creates it" 0 "" "" \
  set -f usr/app.conf -f '?home/app.conf' --layer ./home/../home/app.conf server port 7000
same_text "the optional file, made" $'[server]\nport = 7000\n' "$E/home/app.conf"
CWD="$E" expect "and read as a layer" 0 "home/app.conf:2:8	7000
" "" get --show-origin -f usr/app.conf -f '?home/app.conf' server port

# A new drop-in in a drop-in directory of the stack, as systemctl edit makes one; its
# directory is made when it is missing.
reset_edit
CWD="$E" expect "--layer of a new drop-in" 0 "" "" \
  set -f usr/app.conf --dropins etc/app.conf.d --dropins usr/app.conf.d --layer etc/app.conf.d/50-override.conf server port 9090
same_text "the new drop-in" $'[server]\nport = 9090\n' "$E/etc/app.conf.d/50-override.conf"
rm -rf "$E/etc/app.conf.d"
CWD="$E" expect "--layer of a new drop-in in a missing directory" 0 "" "" \
  set -f usr/app.conf --dropins etc/app.conf.d --layer etc/app.conf.d/override.conf server port 9091
same_text "the directory and the drop-in, made" $'[server]\nport = 9091\n' "$E/etc/app.conf.d/override.conf"
reset_edit
put "$E/etc/app.conf.d/20-x.conf" $'[server]\nport = 1\n'
CWD="$E" expect "--layer of a drop-in a higher directory's would mask" 2 "" "varnelle: --layer usr/app.conf.d/20-x.conf would be masked by etc/app.conf.d/20-x.conf, of a higher drop-in directory
" set --dropins etc/app.conf.d --dropins usr/app.conf.d --layer usr/app.conf.d/20-x.conf server port 2
CWD="$E" expect "--layer of a name that is no drop-in" 2 "" "varnelle: --layer etc/app.conf.d/notes.txt is not a file of the stack
" set --dropins etc/app.conf.d --layer etc/app.conf.d/notes.txt server port 2
R="$T/edit-root/root"
mkdir -p "$R"
tree_full "$R"
expect "--layer of a new drop-in of --dropins-for" 0 "" "" \
  set --dropins-for app.conf --root "$R" --layer "$R/etc/app.conf.d/95-admin.conf" server host admin
expect "read back through cat-config's order" 0 "$R/etc/app.conf.d/95-admin.conf:2:8	admin
" "" get --show-origin --dropins-for app.conf --root "$R" server host

# --diff shows the change and never writes.
reset_edit
CWD="$E" expect "set --layer --diff writes nothing" 0 "--- etc/app.conf
+++ etc/app.conf
@@ -1,2 +1,2 @@
 [server]
-port = 8080
+port = 1
" "" set -f usr/app.conf -f etc/app.conf --layer etc/app.conf --diff server port 1
same_text "the file after --diff" $'[server]\nport = 8080\n' "$E/etc/app.conf"
CWD="$E" expect "set --layer --diff of a new drop-in writes nothing" 0 "--- etc/app.conf.d/60-new.conf
+++ etc/app.conf.d/60-new.conf
@@ -0,0 +1,2 @@
+[server]
+port = 2
" "" set -f usr/app.conf --dropins etc/app.conf.d --layer etc/app.conf.d/60-new.conf --diff server port 2
checks=$((checks + 1))
[ ! -e "$E/etc/app.conf.d/60-new.conf" ] || fail "set --layer --diff made the new drop-in"
CWD="$E" expect "del --layer --diff writes nothing" 0 "--- etc/app.conf.d/10-host.conf
+++ etc/app.conf.d/10-host.conf
@@ -1,2 +1 @@
 [server]
-host = web
" "" del -f usr/app.conf --dropins etc/app.conf.d --layer etc/app.conf.d/10-host.conf --diff server host
same_text "the drop-in after --diff" $'[server]\nhost = web\n' "$E/etc/app.conf.d/10-host.conf"
CWD="$E" expect "set --diff of a FILE writes nothing" 0 "--- etc/app.conf
+++ etc/app.conf
@@ -1,2 +1,2 @@
 [server]
-port = 8080
+port = 3
" "" set --diff etc/app.conf server port 3
same_text "the FILE after --diff" $'[server]\nport = 8080\n' "$E/etc/app.conf"

# A value that a higher layer hides is set all the same, and said so.
reset_edit
CWD="$E" expect "set --layer of a value a higher file hides" 0 "" "varnelle: warning: server.port set in usr/app.conf is hidden by etc/app.conf:2:8, a higher layer of the stack
" set -f usr/app.conf -f etc/app.conf --layer usr/app.conf server port 81
same_text "the lower file, edited" $'[server]\nport = 81\nhost = vendor\n' "$E/usr/app.conf"
CWD="$E" expect "set --layer of a value a drop-in hides" 0 "" "varnelle: warning: server.host set in etc/app.conf is hidden by etc/app.conf.d/10-host.conf:2:8, a higher layer of the stack
" set -f usr/app.conf -f etc/app.conf --dropins etc/app.conf.d --layer etc/app.conf server host h
CWD="$E" expect "set --layer of a value an override hides" 0 "" "varnelle: warning: server.port set in etc/app.conf is hidden by arg:1, a higher layer of the stack
" set -f etc/app.conf -o server.port=1 --layer etc/app.conf server port 8082
CWD="$E" expect "set --layer of a value no higher layer hides" 0 "" "" \
  set -f usr/app.conf -f etc/app.conf --layer etc/app.conf server port 8083
CWD="$E" expect "a DEFAULT above does not hide a section's own" 0 "" "" \
  set -f etc/app.conf -o DEFAULT.port=5 --layer etc/app.conf server port 8084

printf '%d of %d checks failed\n' "$failures" "$checks"
[ "$failures" -eq 0 ]
