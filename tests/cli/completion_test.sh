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

# expect "WORDS..." "OFFERED": the last word is the one being completed ("" for a new word).
expect() {
  local line=$1 want=$2
  eval "COMP_WORDS=($line)"
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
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
expect 'varnelle get --dr' '--dropins'
expect 'varnelle get --optional examples/app.ini d' 'database'
expect 'varnelle get --optional=examples/app.i' 'examples/app.ini'
# watch: its flags, a file for --render, a program for the commands it runs.
expect 'varnelle watch --re' '--reload-cmd --render'
expect 'varnelle watch --render=examples/app.i' 'examples/app.ini'
expect 'varnelle watch --check-cmd=_varnelle_plain_f' '_varnelle_plain_file'
expect 'varnelle watch --reload-cmd _varnelle_plain_f' '_varnelle_plain_file'
# A command offers its own flags (the stack's where it takes one) and those of every
# command, never another command's: get offers no --in-place, --schema or --layer.
expect 'varnelle get --' '--all --default --dropins --env --etcd --help --interpolate --max-expansion --max-file-size --merge-sections --optional --prefix --quiet --show-origin --type --version'
expect 'varnelle get --in' '--interpolate'
expect 'varnelle rename --' '--diff --help --in-place --lock-timeout --max-file-size --overwrite --version'
expect 'varnelle sample --' '--help --max-file-size --schema --version'
expect 'varnelle set --l' '--layer --lock-timeout'
# Operands are read for what they stand for, quotes and all; names come back quoted.
expect 'varnelle get \"examples/app.ini\" d' 'database'
expect "varnelle get examples/app.ini \\'ser" 'server'
# Past the operands nothing is offered; FILE... goes on offering files.
expect 'varnelle get examples/app.ini server port ""' ''
expect 'varnelle merge examples/app.ini examples/app.i' 'examples/app.ini'
# A FILE that does not parse or does not exist offers no names (and prints nothing).
expect 'varnelle get /nonexistent/app.ini ""' 'DEFAULT'
exit "$failed"
