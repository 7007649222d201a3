#!/usr/bin/env bash
# Runs the bash completion over a table of command lines, as bash would split them, and
# checks what it offers. Arguments: the tool's binary, the completion script, the
# repository's root (the cases complete names from examples/app.ini).
set -uo pipefail
tool_dir=$(cd "$(dirname "$1")" && pwd)
# shellcheck source=/dev/null
source "$2"
cd "$3" || exit 1
PATH=$tool_dir:$PATH
failed=0

# expect "WORDS..." "OFFERED" [N]: the last word (or word N) is the one being completed
# ("" for a new word).
expect() {
  local line=$1 want=$2
  eval "COMP_WORDS=($line)"
  COMP_CWORD=${3:-$((${#COMP_WORDS[@]} - 1))}
  COMPREPLY=()
  _varnelle
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    printf 'FAIL: %s\n  offered: %s\n  expected: %s\n' "$line" "$got" "$want"
    failed=1
  fi
}

# Commands, and the tool's own flags.
expect 'varnelle d' 'del dump diff'
expect 'varnelle --v' '--version'
# A command's flags, and the values its help lists for them, joined or split at "=".
expect 'varnelle get --sh' '--show-origin'
expect 'varnelle get --type=' 'bool int float'
expect 'varnelle get --type = i' 'int'
expect 'varnelle get --type ""' 'bool int float'
expect 'varnelle items --format=' 'lines json sh'
# Operands by position: FILE, then its sections (DEFAULT first), then the section's options.
expect 'varnelle get examples/app.i' 'examples/app.ini'
expect 'varnelle get examples/app.ini ""' 'DEFAULT cache database server'
expect 'varnelle get examples/app.ini server w' 'workers'
expect 'varnelle del examples/app.ini cache ""' 'base_dir enabled max_memory servers ttl'
# A flag's value as a separate word is not an operand; a joined one neither.
expect 'varnelle get --type int examples/app.ini d' 'database'
expect 'varnelle get --type = int examples/app.ini d' 'database'
expect 'varnelle items --format json examples/app.ini s' 'server'
# A flag whose help gives a placeholder in capitals takes a file name; a required flag in
# the usage line is not counted as an operand.
expect 'varnelle check --schema=examples/app.i' 'examples/app.ini'
expect 'varnelle check --schema examples/app.i' 'examples/app.ini'
expect 'varnelle check --schema examples/app.ini examples/app.i' 'examples/app.ini'
# A stack of layers stands in FILE's place: the names come from the stack.
expect 'varnelle get -f examples/app.ini d' 'database'
expect 'varnelle get --file=examples/app.ini -o server.port=1 server h' 'host'
expect 'varnelle get -f examples/app.i' 'examples/app.ini'
expect 'varnelle get --dr' '--dropins --dropins-for'
expect 'varnelle get --optional examples/app.ini d' 'database'
expect 'varnelle get --optional=examples/app.i' 'examples/app.ini'
# watch: its flags, a file for --render, a program for the commands it runs.
expect 'varnelle watch --re' '--reload-cmd --render'
expect 'varnelle watch --render=examples/app.i' 'examples/app.ini'
expect 'varnelle watch --check-cmd=_varnelle_plain_f' '_varnelle_plain_file'
expect 'varnelle watch --reload-cmd _varnelle_plain_f' '_varnelle_plain_file'
# A command offers its own flags (the stack's where it takes one) and those of every
# command, never another command's: get offers no --in-place, --schema or --layer.
expect 'varnelle get --' '--all --default --dropins --dropins-for --env --etcd --help --interpolate --max-expansion --max-file-size --merge-sections --optional --prefix --quiet --root --show-origin --type --version'
expect 'varnelle get --in' '--interpolate'
expect 'varnelle rename --' '--diff --help --in-place --lock-timeout --max-file-size --overwrite --version'
expect 'varnelle sample --' '--help --max-file-size --schema --version'
expect 'varnelle set --l' '--layer --lock-timeout'
# Each command offers exactly the flags it takes, though its help names others in passing
# ("git config --list --show-origin", "as list --show-origin", "git diff --cached", the
# stack flags that push's layer goes between): the stack's, -z, --format, --layer, --diff,
# --all, --merge-sections and --quiet only where they apply.
expect 'varnelle list --' '--dropins --dropins-for --env --etcd --format --help --max-file-size --merge-sections --null --optional --prefix --quiet --root --show-origin --version'
expect 'varnelle explain -' '--dropins --dropins-for --env --etcd --format --help --max-file-size --merge-sections --null --optional --prefix --quiet --root --version -f -h -o -z'
expect 'varnelle check --' '--dropins --dropins-for --env --etcd --format --help --interpolate --max-file-size --optional --prefix --root --schema --strict --version'
expect 'varnelle push --' '--cacert --cert --diff --dry-run --etcd --etcd-timeout --etcd-watch-quiet --help --insecure-plaintext --keep --key --layout --max-file-size --max-txn-ops --prefix --schema --serializable --text-key --user --version'
expect 'varnelle del --' '--diff --dropins --dropins-for --env --help --if-exists --in-place --layer --lock-timeout --max-file-size --optional --overwrite --quiet --root --version'
expect 'varnelle diff --' '--dropins --dropins-for --env --etcd --format --help --max-file-size --optional --prefix --root --show-origin --version'
expect 'varnelle get -' '--all --default --dropins --dropins-for --env --etcd --help --interpolate --max-expansion --max-file-size --merge-sections --optional --prefix --quiet --root --show-origin --type --version -f -h -o'
expect 'varnelle rename --dr' ''
expect 'varnelle items --ro' '--root'
# --dropins-for offers the names with a NAME.d directory in systemd's places (/etc, /run,
# /usr/local/lib, /usr/lib, /lib) under --root (given before or after it), a directory
# level at a time; blanks come back quoted; nothing above the places, no hidden or
# non-directory NAME.d. --root offers directories. The stack it names gives the names.
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/etc/systemd/journald.conf.d" "$tree/run/systemd/journald.conf.d" \
  "$tree/usr/lib/systemd/system.conf.d" "$tree/usr/local/lib/tmpfiles.d" "$tree/lib/udev.conf.d" \
  "$tree/etc/app one.conf.d" "$tree/etc/.hidden.conf.d" "$tree/etc/sub"
touch "$tree/etc/file.conf.d"
printf '[Journal]\nStorage = auto\n' >"$tree/etc/systemd/journald.conf"
printf '[Journal]\nCompress = no\n[Upload]\nURL = x\n' >"$tree/run/systemd/journald.conf.d/10-a.conf"
mkfifo "$tree/etc/fifo.conf"
expect "varnelle list --root $tree --dropins-for ''" 'app\ one.conf sub/ systemd/ tmpfiles udev.conf'
expect "varnelle list --root=$tree --dropins-for=sy" 'systemd/'
expect "varnelle list --root $tree --dropins-for systemd/" 'systemd/journald.conf systemd/system.conf'
expect "varnelle list --dropins-for systemd/j --root $tree" 'systemd/journald.conf' 3
expect "varnelle list --root $tree --dropins-for app" 'app\ one.conf'
expect "varnelle list --root $tree --dropins-for ../" ''
expect "varnelle list --root $tree --dropins-for /etc/" ''
expect "varnelle list --root=$tree/e" "$tree/etc"
expect "varnelle get --root $tree --dropins-for systemd/journald.conf ''" 'DEFAULT Journal Upload'
expect "varnelle get --dropins-for=systemd/journald.conf --root=$tree Journal ''" 'compress storage'
# A FIFO where the main file would be is not read: Tab offers no names and returns.
expect "varnelle get --root $tree --dropins-for fifo.conf ''" 'DEFAULT'
# Operands are read for what they stand for, quotes and all; names come back quoted.
expect 'varnelle get \"examples/app.ini\" d' 'database'
expect "varnelle get examples/app.ini \\'ser" 'server'
# Past the operands nothing is offered; FILE... goes on offering files.
expect 'varnelle get examples/app.ini server port ""' ''
expect 'varnelle merge examples/app.ini examples/app.i' 'examples/app.ini'
# A FILE that does not parse or does not exist offers no names (and prints nothing).
expect 'varnelle get /nonexistent/app.ini ""' 'DEFAULT'
exit "$failed"
