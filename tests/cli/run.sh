#!/usr/bin/env bash
# Runs the varnelle binary over the fixtures in this directory and checks its standard
# output, standard error and exit status exactly.
#   run.sh BINARY FIXTURE_DIR GROUP [VERSION]
# GROUP is one of: usage get listing items edit in_place merge check dump json locking
# safety temporaries links attributes interrupt overwrite scripting escaping documents diff
# terminal schema layers records limits repeated docs (or all).
# SPDX-License-Identifier: MIT
set -u

V=$1
D=$2
GROUP=$3
VERSION=${4:-0.2.0}

T=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-cli.XXXXXX")
chmod 755 "$T"  # so that the runs as user nobody can reach their files
trap 'umount "$T/bind/mounted.ini" "$T/over/bind/mounted.ini" 2>/dev/null; chmod -R u+rwx "$T" 2>/dev/null; rm -rf "$T"' EXIT
failures=0
checks=0

fail() {
  printf 'FAIL %s\n' "$1"
  shift
  [ $# -gt 0 ] && printf '%s\n' "$@"
  failures=$((failures + 1))
}

# expect NAME STATUS STDOUT STDERR ARGS...
# Runs the binary with ARGS (standard input from $STDIN, /dev/null by default) in the
# directory $CWD (the fixture directory by default) and compares the exit status and
# both outputs byte for byte.
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  checks=$((checks + 1))
  (cd "${CWD:-$D}" && ${AS:-} "$V" "$@" <"${STDIN:-/dev/null}" >"$T/out" 2>"$T/err")
  local status=$?
  printf '%s' "$want_out" >"$T/want_out"
  printf '%s' "$want_err" >"$T/want_err"
  if [ "$status" != "$want_status" ]; then
    fail "$name: exit status $status, expected $want_status" "stderr: $(cat "$T/err")"
  elif ! cmp -s "$T/want_out" "$T/out"; then
    fail "$name: standard output differs" "$(diff -u "$T/want_out" "$T/out" | tail -n +3)"
  elif ! cmp -s "$T/want_err" "$T/err"; then
    fail "$name: standard error differs" "$(diff -u "$T/want_err" "$T/err" | tail -n +3)"
  fi
}

# laughs FILE: one section of nine options, a0 a hundred "x" and each aN fifty references
# to aN-1, 2.5 KB that would expand to 100 * 50^N bytes.
laughs() {
  {
    printf '[s]\na0 = %s\n' "$(printf 'x%.0s' $(seq 100))"
    for n in 1 2 3 4 5 6 7 8; do
      printf 'a%d = ' "$n"
      for _ in $(seq 50); do printf '%%(a%d)s' $((n - 1)); done
      printf '\n'
    done
  } >"$1"
}

# expect_head NAME STATUS FIRST_LINE ARGS...: only the first line of standard output,
# and an empty standard error.
expect_head() {
  local name=$1 want_status=$2 want_line=$3
  shift 3
  checks=$((checks + 1))
  (cd "$D" && "$V" "$@" </dev/null >"$T/out" 2>"$T/err")
  local status=$?
  local line
  line=$(head -n 1 "$T/out")
  if [ "$status" != "$want_status" ] || [ "$line" != "$want_line" ] || [ -s "$T/err" ]; then
    fail "$name: got status $status, first line '$line', stderr '$(cat "$T/err")'"
  fi
}

same_file() {  # same_file NAME EXPECTED_TEXT FILE
  checks=$((checks + 1))
  printf '%s' "$2" >"$T/want_file"
  cmp -s "$T/want_file" "$3" || fail "$1: file content differs" "$(diff -u "$T/want_file" "$3" | tail -n +3)"
}

# unprivileged CMD...: runs CMD as user nobody when this script runs as root (so that
# permissions apply), else as it is. Fails when nobody cannot be taken on.
unprivileged() {
  if [ "$(id -u)" = 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"
  else
    "$@"
  fi
}

usage_hint() { printf "Try 'varnelle%s --help'.\n" "${1:+ $1}"; }

# ---------------------------------------------------------------------------------------

group_usage() {
  expect "no command" 2 "" "varnelle: no command given
$(usage_hint)
"
  expect "version" 0 "varnelle $VERSION
" "" --version
  expect "version after a command" 0 "varnelle $VERSION
" "" get --version
  expect_head "tool help" 0 "Usage: varnelle COMMAND [OPTIONS] OPERANDS..." --help
  expect_head "tool help, short" 0 "Usage: varnelle COMMAND [OPTIONS] OPERANDS..." -h
  expect_head "get help" 0 "Usage: varnelle get [OPTIONS] FILE SECTION OPTION" get --help
  expect_head "help after operands" 0 "Usage: varnelle get [OPTIONS] FILE SECTION OPTION" get basic.ini web --help
  local c
  for c in sections options items set del merge check dump json; do
    expect_head "$c help" 0 "$(printf 'Usage: varnelle %s' "$c")$(case $c in
      sections) echo " FILE" ;; options) echo " FILE SECTION" ;; items) echo " [OPTIONS] FILE SECTION" ;;
      set) echo " [OPTIONS] FILE SECTION OPTION VALUE" ;; del) echo " [OPTIONS] FILE SECTION [OPTION]" ;;
      merge | check) echo " [OPTIONS] FILE..." ;; dump | json) echo " [OPTIONS] FILE" ;; esac)" "$c" --help
  done

  expect "unknown command" 2 "" "varnelle: unknown command 'frob'
$(usage_hint)
" frob basic.ini
  expect "unknown option" 2 "" "varnelle get: unknown option '--frob'
$(usage_hint get)
" get basic.ini web host --frob
  expect "unknown option before the command" 2 "" "varnelle get: unknown option '--frob'
$(usage_hint get)
" --frob get basic.ini web host
  expect "unknown short option" 2 "" "varnelle get: unknown option '-x' (put \"--\" before an operand that starts with \"-\")
$(usage_hint get)
" get -x basic.ini web host
  expect "option of another command" 2 "" "varnelle sections: option '--in-place' does not apply to sections
$(usage_hint sections)
" sections basic.ini --in-place
  expect "missing option value" 2 "" "varnelle get: option '--type' needs a value
$(usage_hint get)
" get basic.ini web workers --type
  expect "value for a flag" 2 "" "varnelle set: option '--in-place' takes no value
$(usage_hint set)
" set --in-place=yes basic.ini web a b
  expect "bad type" 2 "" "varnelle get: invalid --type 'str'; expected bool, int or float
$(usage_hint get)
" get basic.ini web workers --type=str
  expect "bad format" 2 "" "varnelle items: invalid --format 'yaml'; expected lines, json or sh
$(usage_hint items)
" items basic.ini web --format=yaml
  local depth
  for depth in 0 -1 abc 1001 10x ''; do
    expect "bad depth '$depth'" 2 "" "varnelle get: invalid --interpolate depth '$depth'; expected an integer from 1 to 1000
$(usage_hint get)
" get basic.ini web host --interpolate="$depth"
  done
  expect "bad default for the type" 2 "" "varnelle get: --default value 'maybe' is not a valid bool
$(usage_hint get)
" get basic.ini web nothere --type=bool --default=maybe
  expect "too few operands" 2 "" "varnelle get: missing operands
Usage: varnelle get [OPTIONS] FILE SECTION OPTION
$(usage_hint get)
" get basic.ini web
  expect "too many operands" 2 "" "varnelle del: too many operands
Usage: varnelle del [OPTIONS] FILE SECTION [OPTION]
$(usage_hint del)
" del basic.ini web host extra
  expect "merge needs a file" 2 "" "varnelle merge: missing operands
Usage: varnelle merge [OPTIONS] FILE...
$(usage_hint merge)
" merge
  # A usage error is found before any file is read.
  expect "usage error before a missing file" 2 "" "varnelle get: invalid --type 'str'; expected bool, int or float
$(usage_hint get)
" get no-such-file.ini web host --type=str

  # Options before, between and after the operands; "--" ends them.
  expect "option first" 0 "8
" "" get --type=int basic.ini web workers
  expect "option between" 0 "8
" "" get basic.ini --type int web workers
  expect "option last" 0 "8
" "" get basic.ini web workers --type=int
  expect "-- then an operand with a dash" 0 "-7
" "" get basic.ini web -- negative
  expect "-- makes --help an operand" 1 "" "varnelle: basic.ini: option \"--help\" not found in section \"web\"
" get basic.ini web -- --help
}

group_get() {
  expect "value" 0 "example.org
" "" get basic.ini web host
  expect "option names match case-insensitively" 0 "example.org
" "" get basic.ini web HOST
  expect "DEFAULT fallback" 0 "80
" "" get basic.ini web port
  expect "DEFAULT through a missing section" 0 "80
" "" get basic.ini nosuch port
  expect "DEFAULT itself" 0 "/srv
" "" get basic.ini DEFAULT base
  expect "several lines" 0 "line one
line two
" "" get basic.ini web motd
  expect "missing option" 1 "" "varnelle: basic.ini: option \"nothere\" not found in section \"web\"
" get basic.ini web nothere
  expect "missing section" 1 "" "varnelle: basic.ini: section \"Web\" not found
" get basic.ini Web host
  expect "missing file" 4 "" "varnelle: cannot read no-such-file.ini: No such file or directory
" get no-such-file.ini web host
  expect "a directory" 4 "" "varnelle: cannot read $D: Is a directory
" get "$D" web host

  expect "bool" 0 "true
" "" get basic.ini web debug --type=bool
  expect "bool, malformed" 3 "" "basic.ini:14:7: error: couldn't parse bool maybe from (web/bad)
bad = maybe
      ^
note: a boolean is one of 1, yes, on, enabled, true, 0, no, off, disabled, false, in any case
" get basic.ini web bad --type=bool
  expect "int" 0 "8
" "" get basic.ini web workers --type=int
  expect "int, negative" 0 "-7
" "" get basic.ini web negative --type=int
  expect "int, out of 64-bit range" 3 "" "basic.ini:13:7: error: couldn't parse value 9223372036854775808 from (web/big); it is out of range (from -9223372036854775808 to 9223372036854775807)
big = 9223372036854775808
      ^
" get basic.ini web big --type=int
  expect "int, not a number" 3 "" "basic.ini:7:8: error: couldn't parse value example.org from (web/host); expected a decimal integer
Host = example.org
       ^
" get basic.ini web host --type=int
  expect "float, shortest round trip" 0 "0.1
" "" get basic.ini web ratio --type=float
  expect "float, exponent" 0 "1e+300
" "" get basic.ini web huge --type=float
  expect "float from an int" 0 "8
" "" get basic.ini web workers --type=float

  expect "default for a missing option" 0 "fallback
" "" get basic.ini web nothere --default=fallback
  expect "default for a missing section" 0 "fallback
" "" get basic.ini nosuch nothere --default fallback
  expect "default is empty" 0 "
" "" get basic.ini web nothere --default=
  expect "default converted by the type" 0 "true
" "" get basic.ini web nothere --type=bool --default=YES
  expect "default not used for a present value" 0 "example.org
" "" get basic.ini web host --default=fallback
  expect "default does not hide a malformed value" 3 "" "basic.ini:14:7: error: couldn't parse bool maybe from (web/bad)
bad = maybe
      ^
note: a boolean is one of 1, yes, on, enabled, true, 0, no, off, disabled, false, in any case
" get basic.ini web bad --type=bool --default=no
  # As git config -f: a file that does not exist holds nothing, so --default answers; any
  # other failure to read still fails.
  expect "default answers for a missing file" 0 "x
" "" get no-such-file.ini web host --default=x
  expect "default converts for a missing file" 0 "true
" "" get no-such-file.ini web host --default=yes --type=bool
  expect "default does not hide an unreadable file" 4 "" "varnelle: cannot read .: Is a directory
" get . web host --default=x

  expect "stored value without --interpolate" 0 "%(base)s/data
" "" get interp.ini paths data
  expect "interpolate" 0 "/srv/data
" "" get interp.ini paths data --interpolate
  expect "DEFAULT value resolved in the section asked" 0 "/srv/tmp
" "" get interp.ini paths tmp --interpolate
  expect "reference into DEFAULT" 0 "/u/cfg
" "" get interp.ini paths cfg --interpolate
  expect "escaped percent" 0 "100%
" "" get interp.ini paths pct --interpolate
  expect "depth just enough" 0 "/srv/data/x
" "" get interp.ini paths deep --interpolate=3
  expect "depth too small" 3 "" "interp.ini:8:8: error: cannot expand (paths/deep): the references nest deeper than the depth limit
data = %(base)s/data
       ^
interp.ini:9:8: note: the value of (paths/deep) refers to \"data\"
note: --depth sets the limit
" get interp.ini paths deep --interpolate=2
  expect "unresolvable reference" 3 "" "interp_bad.ini:4:7: error: cannot expand (paths/bad): no option \"nosuch\" for the reference in (paths/bad)
bad = %(nosuch)s
      ^
note: references are looked up in section \"paths\", then in DEFAULT
" get interp_bad.ini paths bad --interpolate
  expect "malformed reference" 3 "" "interp_bad.ini:5:11: error: cannot expand (paths/lone): malformed \"%\" in the value of (paths/lone)
lone = 50% off
          ^
note: unexpected \" \"; expected \"%(\"
note: a \"%\" begins \"%(name)s\" or \"%%\" (a literal \"%\")
" get interp_bad.ini paths lone --interpolate
  expect "cycle" 3 "" "interp_bad.ini:6:8: error: cannot expand (paths/self): the value of (paths/self) refers to itself
self = %(self)s
       ^
note: a reference cycle never ends; the depth limit reports it as \"maximum interpolation depth exceeded\"
" get interp_bad.ini paths self --interpolate
  expect "default for a missing option, interpolating" 0 "x
" "" get interp_bad.ini paths nothere --interpolate --default=x
  expect "default does not hide a missing reference" 3 "" "interp_bad.ini:4:7: error: cannot expand (paths/bad): no option \"nosuch\" for the reference in (paths/bad)
bad = %(nosuch)s
      ^
note: references are looked up in section \"paths\", then in DEFAULT
" get interp_bad.ini paths bad --interpolate --default=x
  printf '[s]\nn = 4\nm = %%(n)s2\n' >"$T/typed.ini"
  expect "interpolated, then typed" 0 "42
" "" get "$T/typed.ini" s m --interpolate --type=int

  # Nine options of 2.5 KB that would expand to 100 * 50^8 bytes: refused at the bound.
  laughs "$T/laughs.ini"
  expect "expansion past the default bound" 3 "" "$T/laughs.ini:6:36: error: cannot expand (s/a8): the result would exceed 67108864 bytes
a4 = %(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a3)s%(a…
                                   ^
$T/laughs.ini:10:6: note: the value of (s/a8) refers to \"a7\"
$T/laughs.ini:9:6: note: the value of (s/a7) refers to \"a6\"
$T/laughs.ini:8:6: note: the value of (s/a6) refers to \"a5\"
$T/laughs.ini:7:6: note: the value of (s/a5) refers to \"a4\"
note: --max-expansion sets the bound
" get "$T/laughs.ini" s a8 --interpolate
  expect "expansion past the bound, depth out first" 3 "" "$T/laughs.ini:3:6: error: cannot expand (s/a8): the references nest deeper than the depth limit
a1 = %(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a…
     ^
$T/laughs.ini:10:6: note: the value of (s/a8) refers to \"a7\"
$T/laughs.ini:9:6: note: the value of (s/a7) refers to \"a6\"
$T/laughs.ini:8:6: note: the value of (s/a6) refers to \"a5\"
$T/laughs.ini:7:6: note: the value of (s/a5) refers to \"a4\"
$T/laughs.ini:6:6: note: the value of (s/a4) refers to \"a3\"
$T/laughs.ini:5:6: note: the value of (s/a3) refers to \"a2\"
$T/laughs.ini:4:6: note: the value of (s/a2) refers to \"a1\"
note: --depth sets the limit
" get "$T/laughs.ini" s a8 --interpolate=8
  expect_head "expansion exactly at the bound" 0 "$(printf 'x%.0s' $(seq 5000))" get "$T/laughs.ini" s a1 --interpolate --max-expansion=5000
  expect "expansion one byte past the bound" 3 "" "$T/laughs.ini:3:300: error: cannot expand (s/a1): the result would exceed 4999 bytes
…)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s%(a0)s
                                                                                 ^
note: --max-expansion sets the bound
" get "$T/laughs.ini" s a1 --interpolate --max-expansion 4999
  for bytes in x -1 1e3 ""; do
    expect "bad bound '$bytes'" 2 "" "varnelle get: invalid --max-expansion '$bytes'; expected a number of bytes
Try 'varnelle get --help'.
" get "$T/laughs.ini" s a1 --interpolate --max-expansion="$bytes"
  done
  expect "bound without --interpolate" 2 "" "varnelle get: option '--max-expansion' needs '--interpolate'
Try 'varnelle get --help'.
" get "$T/laughs.ini" s a1 --max-expansion=10
  # --show-origin: FILE:LINE:COLUMN (the value's first character) and a tab before the
  # value, as git config puts its origin before the value.
  expect "show-origin" 0 "basic.ini:7:8	example.org
" "" get --show-origin basic.ini web host
  expect "show-origin, DEFAULT fallback" 0 "basic.ini:4:8	80
" "" get --show-origin basic.ini web port
  expect "show-origin, the default" 0 "default	x
" "" get --show-origin basic.ini web nothere --default=x
  printf '[s]\nk = 1\n[s]\nk = 2\nk = 3\n' >"$T/twice.ini"
  CWD="$T" expect "show-origin, the kept definition" 0 "twice.ini:5:5	3
" "" get --show-origin twice.ini s k
  # A conversion that fails on a value from DEFAULT points there, at the value's column.
  # (Columns count characters: "é" is one.)
  printf '[DEFAULT]\n\303\251 = x\n[s]\n' >"$T/typed2.ini"
  CWD="$T" expect "type failure in DEFAULT" 3 "" "typed2.ini:2:5: error: couldn't parse value x from (s/é); expected a decimal integer
é = x
    ^
" get typed2.ini s é --type=int

  printf '[s]\nflag = on\n' >"$T/stdin.ini"
  STDIN="$T/stdin.ini" expect "standard input" 0 "true
" "" get - s flag --type=bool
  STDIN="$T/stdin.ini" expect "standard input, missing option" 1 "" "varnelle: <stdin>: option \"nothere\" not found in section \"s\"
" get - s nothere
  printf '[s]\n: bad\n' >"$T/stdin.ini"
  STDIN="$T/stdin.ini" expect "standard input, syntax error" 3 "" "<stdin>:2:1: error: unexpected \":\" at the start of a line
: bad
^
note: an option needs a name before its \":\" or \"=\"
" get - s flag
}

group_listing() {
  expect "sections" 0 "empty
web
" "" sections basic.ini
  printf '' >"$T/empty.ini"
  expect "sections of an empty file" 0 "" "" sections "$T/empty.ini"
  expect "options" 0 "bad
big
debug
host
huge
motd
negative
ratio
workers
" "" options basic.ini web
  expect "options of DEFAULT" 0 "base
port
" "" options basic.ini DEFAULT
  expect "options of an empty section" 0 "" "" options basic.ini empty
  expect "options of a missing section" 1 "" "varnelle: basic.ini: section \"nosuch\" not found
" options basic.ini nosuch
  expect "sections, syntax error" 3 "" "bad_colon.ini:3:1: error: unexpected \":\" at the start of a line
: oops
^
note: an option needs a name before its \":\" or \"=\"
" sections bad_colon.ini
}

group_items() {
  expect "lines" 0 "base=/srv
port=80
" "" items basic.ini DEFAULT
  expect "lines, a value of several lines" 0 "bad=maybe
big=9223372036854775808
debug=Yes
host=example.org
huge=1e300
motd=line one
line two
negative=-7
ratio=0.1
workers=8
" "" items basic.ini web --format=lines
  expect "json" 0 '{
  "base": "/srv",
  "port": "80"
}
' "" items basic.ini DEFAULT --format=json
  expect "json, empty section" 0 '{}
' "" items basic.ini empty --format=json
  expect "sh" 0 "base='/srv'
port='80'
" "" items basic.ini DEFAULT --format=sh
  expect "interpolated" 0 "base=/srv
cfg=/u/cfg
data=/srv/data
deep=/srv/data/x
pct=100%
" "" items interp.ini paths --interpolate
  expect "interpolated, failing" 3 "" "interp_bad.ini:4:7: error: cannot expand (paths/bad): no option \"nosuch\" for the reference in (paths/bad)
bad = %(nosuch)s
      ^
note: references are looked up in section \"paths\", then in DEFAULT
" items interp_bad.ini paths --interpolate
  expect "missing section" 1 "" "varnelle: basic.ini: section \"nosuch\" not found
" items basic.ini nosuch
  expect "sh, not a shell name" 3 "" "varnelle: badname.ini: option \"log-level\" in section \"s\" is not a valid shell variable name
" items badname.ini s --format=sh
  expect "lines, any name" 0 "log-level=debug
ok=1
" "" items badname.ini s

  # The shell form must stay inert: eval it in a subshell in an empty directory, and check
  # that no command ran and that every variable holds the value exactly.
  expect "sh, hostile values" 0 "back='\`touch pwned-back\`'
dollar='\$HOME and \${HOME:-x} and \$0'
empty=''
multi='first line
\$(touch pwned-multi)
last '\\''line'\\''; touch pwned-semi'
quote='it'\\''s '\\''quoted'\\'''
slash='back\\slash\\'
subst='\$(touch pwned-subst)'
" "" items shell.ini env --format=sh
  mkdir -p "$T/eval"
  (cd "$D" && "$V" items shell.ini env --format=sh) >"$T/eval/vars.sh"
  checks=$((checks + 1))
  local result
  result=$(cd "$T/eval" && sh -c '. ./vars.sh
    printf "%s|" "$back" "$dollar" "$empty" "$multi" "$quote" "$slash" "$subst"')
  local want='`touch pwned-back`|$HOME and ${HOME:-x} and $0||first line
$(touch pwned-multi)
last '\''line'\''; touch pwned-semi|it'\''s '\''quoted'\''|back\slash\|$(touch pwned-subst)|'
  [ "$result" = "$want" ] || fail "sh, eval gives the exact values" "got:  $result" "want: $want"
  checks=$((checks + 1))
  [ -z "$(ls "$T/eval" | grep pwned)" ] || fail "sh, eval ran a command: $(ls "$T/eval")"
  # The quoting is POSIX shell quoting: a shell-syntax reader that runs nothing (Python's
  # shlex) gives the same value, so no other reader needs to evaluate the file.
  result=$(python3 -c 'import shlex, sys
for word in shlex.split(open(sys.argv[1]).read()):
    name, _, value = word.partition("=")
    if name == "multi": print(value, end="|")' "$T/eval/vars.sh")
  checks=$((checks + 1))
  [ "$result" = 'first line
$(touch pwned-multi)
last '\''line'\''; touch pwned-semi|' ] || fail "sh, bash eval" "got: $result"
  checks=$((checks + 1))
  [ -z "$(ls "$T/eval" | grep pwned)" ] || fail "sh, bash eval ran a command"
}

group_edit() {
  # Only the edited line changes: comments, order, case and separators stay.
  expect "set an existing option" 0 "--- basic.ini
+++ basic.ini
@@ -4,7 +4,7 @@
 port = 80
 
 [web]
-Host = example.org
+Host = example.net
 debug = Yes
 workers = 8
 negative = -7
" "" set --diff basic.ini web HOST example.net
  expect "set creates the section" 0 "[main]
name = x

[a]
K = v
" "" set "$T/small.ini" a K v
  expect "set a value that starts with a dash" 0 "[main]
name = -5
" "" set "$T/small.ini" main name -- -5
  expect "set a value of several lines" 0 "[main]
name = one
    two
" "" set "$T/small.ini" main name "one
two"
  expect "set in DEFAULT" 0 "[main]
name = x

[DEFAULT]
d = 1
" "" set "$T/small.ini" DEFAULT d 1
  expect "set an empty value" 0 "[main]
name =
" "" set "$T/small.ini" main name ""
  expect "set refuses blanks around the value" 3 "" "varnelle: $T/small.ini: set: cannot write the value \" x \": the value's first line has blanks at an end
" set "$T/small.ini" main name " x "
  expect "set refuses an empty later line" 3 "" "varnelle: $T/small.ini: set: cannot write the value \"a\\n\\nb\": line 2 of the value is empty
" set "$T/small.ini" main name "a

b"
  expect "set refuses a bracket in a section name" 3 "" "varnelle: $T/small.ini: set: cannot write section \"a]b\": the section name holds a closing bracket or a line end
" set "$T/small.ini" "a]b" k v
  expect "set refuses a separator in an option name" 3 "" "varnelle: $T/small.ini: set: cannot write option \"a=b\": the option name holds a separator or a line end
" set "$T/small.ini" main "a=b" v
  expect "set refuses a comment-like option name" 3 "" "varnelle: $T/small.ini: set: cannot write option \"#k\": the option name starts with a comment character or a bracket
" set "$T/small.ini" main "#k" v
  expect "set on a file that does not parse" 3 "" "bad_colon.ini:3:1: error: unexpected \":\" at the start of a line
: oops
^
note: an option needs a name before its \":\" or \"=\"
" set bad_colon.ini main a 2

  expect "del an option" 0 "[main]
[a]
k = v
" "" del "$T/two.ini" main name
  expect "del an option, any case" 0 "[main]
[a]
k = v
" "" del "$T/two.ini" main NAME
  expect "del a section" 0 "[main]
name = x
" "" del "$T/two.ini" a
  expect "del a DEFAULT option" 0 "--- basic.ini
+++ basic.ini
@@ -1,6 +1,5 @@
 # Fixture for the varnelle tool's tests: lookup, DEFAULT, typed values.
 [DEFAULT]
-base = /srv
 port = 80
 
 [web]
" "" del --diff basic.ini DEFAULT base
  expect "del DEFAULT" 2 "" "varnelle del: the DEFAULT section cannot be removed (its options can)
$(usage_hint del)
" del basic.ini DEFAULT
  expect "del a missing option" 1 "" "varnelle: basic.ini: option \"nothere\" not found in section \"web\"
" del basic.ini web nothere
  expect "del an option DEFAULT holds, through another section" 1 "" "varnelle: basic.ini: option \"port\" not found in section \"web\"
" del basic.ini web port
  expect "del a missing section" 1 "" "varnelle: basic.ini: section \"nosuch\" not found
" del basic.ini nosuch

  # rename: every header of the section, and nothing else.
  local r="$T/rename.ini"
  printf '# keep\n[old]\na = 1\n[ old ] ; second block\nb = 2\n[other]\n' >"$r"
  local renamed='# keep
[new]
a = 1
[ new ] ; second block
b = 2
[other]
'
  CWD="$T" expect "rename" 0 "$renamed" "" rename rename.ini old new
  CWD="$T" expect "rename --in-place" 0 "" "" rename --in-place rename.ini old new
  same_file "rename --in-place, content" "$renamed" "$r"
  CWD="$T" expect "rename to a section that exists" 3 "" "varnelle: rename.ini: cannot rename section \"new\" to \"other\": that section exists
" rename --in-place rename.ini new other
  CWD="$T" expect "rename a missing section" 1 "" "varnelle: rename.ini: section \"old\" not found
" rename rename.ini old x
  CWD="$T" expect "rename to a name the text cannot carry" 3 "" "varnelle: rename.ini: rename: cannot write section \"a]b\": the section name holds a closing bracket or a line end
" rename rename.ini new 'a]b'
  expect "rename DEFAULT" 2 "" "varnelle rename: the DEFAULT section cannot be renamed, nor another section renamed to DEFAULT
$(usage_hint rename)
" rename basic.ini DEFAULT x
  same_file "refused renames leave the file" "$renamed" "$r"
}

group_in_place() {
  local f="$T/app.ini"
  printf '# a comment\n[main]\nname = x\n' >"$f"
  chmod 640 "$f"
  CWD="$T" expect "set --in-place" 0 "" "" set --in-place app.ini main name y
  same_file "set --in-place, content" "# a comment
[main]
name = y
" "$f"
  checks=$((checks + 1))
  [ "$(stat -c %a "$f")" = 640 ] || fail "set --in-place keeps the permission bits: $(stat -c %a "$f")"
  checks=$((checks + 1))
  [ "$(ls -A "$T" | grep -c 'varnelle\|^\.vn-')" = 0 ] || fail "set --in-place leaves no temporary file: $(ls -A "$T")"

  chmod 604 "$f"
  CWD="$T" expect "del --in-place" 0 "" "" del app.ini main name --in-place
  same_file "del --in-place, content" "# a comment
[main]
" "$f"
  checks=$((checks + 1))
  [ "$(stat -c %a "$f")" = 604 ] || fail "del --in-place keeps the permission bits: $(stat -c %a "$f")"

  # Failures leave the file exactly as it was.
  printf '# keep me\n[main]\nname = x\n' >"$f"
  cp -p "$f" "$T/original"
  CWD="$T" expect "del --in-place, missing option" 1 "" "varnelle: app.ini: option \"nothere\" not found in section \"main\"
" del --in-place app.ini main nothere
  CWD="$T" expect "set --in-place, refused value" 3 "" "varnelle: app.ini: set: cannot write the value \" x\": the value's first line has blanks at an end
" set --in-place app.ini main name " x"
  checks=$((checks + 1))
  cmp -s "$f" "$T/original" || fail "failed --in-place edits changed the file"
  printf '[main]\n: broken\n' >"$T/broken.ini"
  cp "$T/broken.ini" "$T/broken.orig"
  CWD="$T" expect "set --in-place, file does not parse" 3 "" "broken.ini:2:1: error: unexpected \":\" at the start of a line
: broken
^
note: an option needs a name before its \":\" or \"=\"
" set --in-place broken.ini main a b
  checks=$((checks + 1))
  cmp -s "$T/broken.ini" "$T/broken.orig" || fail "set --in-place changed a file that does not parse"
  expect "--in-place on standard input" 2 "" "varnelle set: --in-place needs a file, not standard input
$(usage_hint set)
" set --in-place - main a b

  # A directory that cannot be written: the temporary file cannot be made, nothing changes.
  # (As root, the run drops to user nobody, for whom the permissions hold.)
  if unprivileged true; then
    mkdir "$T/locked"
    printf '[main]\nname = x\n' >"$T/locked/app.ini"
    chmod 777 "$T/locked/app.ini"
    chmod 555 "$T/locked"
    CWD="$T" AS=unprivileged expect "set --in-place, directory not writable" 4 "" "varnelle: cannot write locked/app.ini: cannot create a temporary file: Permission denied
" set --in-place locked/app.ini main name y
    chmod 755 "$T/locked"
    same_file "set --in-place, directory not writable, content" "[main]
name = x
" "$T/locked/app.ini"
    checks=$((checks + 1))
    [ "$(ls -A "$T/locked")" = app.ini ] || fail "a temporary file was left behind: $(ls -A "$T/locked")"
  fi

  # A symbolic link is followed: the link stays, its target changes.
  mkdir -p "$T/real"
  printf '[main]\nname = x\n' >"$T/real/target.ini"
  ln -s real/target.ini "$T/link.ini"
  CWD="$T" expect "set --in-place through a link" 0 "" "" set --in-place link.ini main name z
  checks=$((checks + 1))
  [ -L "$T/link.ini" ] || fail "set --in-place replaced the symbolic link"
  same_file "set --in-place through a link, target" "[main]
name = z
" "$T/real/target.ini"
  checks=$((checks + 1))
  [ "$(ls -A "$T/real")" = target.ini ] || fail "a temporary file was left behind: $(ls -A "$T/real")"
}

group_merge() {
  # New options are written as the merged file spells them, existing ones keep FILE's
  # spelling, as set does.
  printf '[s]\nA = 1\n' >"$T/spell_a.ini"
  printf '[s]\nMixedCase = 2\na = 3\n[New]\nKeyName = x\n' >"$T/spell_b.ini"
  CWD="$T" expect "merge --in-place keeps the spelling of names" 0 "" "" merge --in-place spell_a.ini spell_b.ini
  same_file "merge --in-place keeps the spelling of names: file" "[s]
A = 3
MixedCase = 2

[New]
KeyName = x
" "$T/spell_a.ini"
  # merge_a.ini and merge_b.ini merged, into $merged: the orders differ only in the server's
  # port, which the later file sets. ($(...) would drop the trailing empty line.)
  local merged
  merged_ab() {
    printf -v merged '%s' "[DEFAULT]
timeout: 30

[only_a]
x: 1

[only_b]
y: 2

[server]
host: a.example
port: $1
tls: on

"
  }
  merged_ab 8080
  expect "merge, later files win" 0 "$merged" "" merge merge_a.ini merge_b.ini
  merged_ab 80
  expect "merge, the other order" 0 "$merged" "" merge merge_b.ini merge_a.ini
  expect "merge one file" 0 "[DEFAULT]
timeout: 30

[only_a]
x: 1

[server]
host: a.example
port: 80

" "" merge merge_a.ini
  printf '[server]\nhost = stdin.example\n' >"$T/stdin.ini"
  STDIN="$T/stdin.ini" expect "merge standard input" 0 "[DEFAULT]
timeout: 30

[only_a]
x: 1

[server]
host: stdin.example
port: 80

" "" merge merge_a.ini -
  expect "merge, a missing file" 4 "" "varnelle: cannot read nothere.ini: No such file or directory
" merge merge_a.ini nothere.ini
  expect "merge, a file that does not parse" 3 "" "bad_tab.ini:2:5: error: unexpected \"b\" after the section header
[a]	b
   	^
note: only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header
" merge merge_a.ini bad_tab.ini
  # merge --in-place: the other files' sections and options become edits of FILE.
  printf '# site settings\n[server]\nhost = a.example   \nport = 80\n\n[only_a]\nx = 1\n' >"$T/site.ini"
  printf '[server]\nport = 8080\n[extra]\nk = v\n' >"$T/local.ini"
  cp "$T/site.ini" "$T/site.orig"
  CWD="$T" expect "merge --in-place --diff" 0 "--- site.ini
+++ site.ini
@@ -1,7 +1,10 @@
 # site settings
 [server]
 host = a.example   
-port = 80
+port = 8080
 
 [only_a]
 x = 1
+
+[extra]
+k = v
" "" merge --in-place --diff site.ini local.ini
  checks=$((checks + 1))
  (cd "$T" && "$V" dump site.ini >site.dump && "$V" merge site.orig local.ini >site.merged) &&
    cmp -s "$T/site.dump" "$T/site.merged" || fail "merge --in-place does not mean what merge means"
  local before
  before=$(stat -c %i "$T/site.ini")
  CWD="$T" expect "merge --in-place, nothing new" 0 "" "" merge --in-place site.ini local.ini
  checks=$((checks + 1))
  [ "$(stat -c %i "$T/site.ini")" = "$before" ] || fail "a merge that changes nothing replaced the file"

}

group_check() {
  expect "check, files that parse" 0 "" "" check basic.ini interp.ini shell.ini good_bom.ini
  expect "check, colon at column 1" 3 "" "bad_colon.ini:3:1: error: unexpected \":\" at the start of a line
: oops
^
note: an option needs a name before its \":\" or \"=\"
" check bad_colon.ini
  expect "check, tab before the column" 3 "" "bad_tab.ini:2:5: error: unexpected \"b\" after the section header
[a]	b
   	^
note: only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header
" check bad_tab.ini
  expect "check, columns count characters" 3 "" "bad_unicode.ini:1:6: error: unexpected \"x\" after the section header
[été]x
     ^
note: only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header
" check bad_unicode.ini
  expect "check, a continuation line after a header" 3 "" "bad_continuation.ini:2:3: error: unexpected indented line
  stray
  ^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
" check bad_continuation.ini
  expect "check, byte-order mark" 3 "" "bad_bom.ini:1:1: error: unexpected \"=\" at the start of a line
= x
^
note: an option needs a name before its \":\" or \"=\"
" check bad_bom.ini
  expect "check, every file, in order" 4 "" "bad_colon.ini:3:1: error: unexpected \":\" at the start of a line
: oops
^
note: an option needs a name before its \":\" or \"=\"
varnelle: cannot read nothere.ini: No such file or directory
bad_tab.ini:2:5: error: unexpected \"b\" after the section header
[a]	b
   	^
note: only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header
" check bad_colon.ini basic.ini nothere.ini bad_tab.ini
  printf '[a]\n[b\n' >"$T/stdin.ini"
  STDIN="$T/stdin.ini" expect "check standard input" 3 "" "<stdin>:2:3: error: section header without its closing \"]\"
[b
  ^
" check -
  printf 'x = 1\r\n[a]\r\n\t[\r\n' >"$T/crlf.ini"
  CWD="$T" expect "check, CR LF line ends" 3 "" "crlf.ini:3:2: error: unexpected indented line
	[
	^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
" check crlf.ini
  expect "check, warnings" 0 "" "warnings.ini:2:1: warning: options before the first section header go to DEFAULT, which every section falls back to
x = 1
^
warnings.ini:5:2: warning: indented line looks like \"name = value\", but it continues the value of option \"a\" above
	b = 2
	^
warnings.ini:6:3: warning: indented line looks like \"name = value\", but it continues the value of option \"a\" above
  see: http://example.org/
  ^
warnings.ini:7:1: warning: option \"a\" is given again in section \"s\"; the value at line 4 is dropped
A = 3
^
warnings.ini:8:1: warning: option line without \":\" or \"=\": read as option \"flag\" with an empty value
flag
^
warnings.ini:9:1: warning: section \"s\" is given again; the block at line 3 is dropped whole
[s]
^
" check warnings.ini
  (cd "$D" && "$V" check --strict warnings.ini basic.ini) >/dev/null 2>&1
  local status=$?
  checks=$((checks + 1))
  [ "$status" = 3 ] || fail "check --strict with warnings: status $status"
  expect "check --strict, no warnings" 0 "" "" check --strict basic.ini interp.ini
  printf 'x = 1\n[s]\na = 1\n[DEFAULT]\ny = 2\n' >"$T/dropped.ini"
  CWD="$T" expect "check, leading options replaced by a DEFAULT header" 0 "" "dropped.ini:1:1: warning: options before the first section header are dropped: the [DEFAULT] header at line 4 replaces them
x = 1
^
" check dropped.ini
  # A URL or a prose continuation is not taken for an option.
  printf '[s]\nurl = a\n  http://example.org/\n  see: the manual\n  = x\n' >"$T/prose.ini"
  CWD="$T" expect "check, continuations that are values" 0 "" "prose.ini:4:3: warning: indented line looks like \"name = value\", but it continues the value of option \"url\" above
  see: the manual
  ^
" check prose.ini
}

group_dump() {
  expect "dump" 0 "[DEFAULT]
home: /u
tmp: %(base)s/tmp

[paths]
base: /srv
cfg: %(home)s/cfg
data: %(base)s/data
deep: %(data)s/x
pct: 100%%

" "" dump interp.ini
  expect "dump --interpolate" 3 "" "interp.ini:4:7: error: cannot expand (DEFAULT/tmp): no option \"base\" for the reference in (DEFAULT/tmp)
tmp = %(base)s/tmp
      ^
note: references are looked up in DEFAULT
" dump interp.ini --interpolate
  printf '[DEFAULT]\nroot = /srv\n\n[paths]\ndata = %%(root)s/data\npct = 5%%%%\n' >"$T/ok.ini"
  expect "dump --interpolate, every value expands" 0 "[DEFAULT]
root: /srv

[paths]
data: /srv/data
pct: 5%

" "" dump --interpolate "$T/ok.ini"
  printf '# only comments\n\n' >"$T/empty.ini"
  expect "dump of nothing" 0 "" "" dump "$T/empty.ini"
  (cd "$D" && "$V" dump basic.ini) >"$T/dumped.ini"
  "$V" dump "$T/dumped.ini" >"$T/dumped-again.ini"
  checks=$((checks + 1))
  cmp -s "$T/dumped.ini" "$T/dumped-again.ini" || fail "dump reads its own output back unchanged"
}

group_json() {
  expect "json" 0 '{
  "DEFAULT": {
    "home": "/u",
    "tmp": "%(base)s/tmp"
  },
  "paths": {
    "base": "/srv",
    "cfg": "%(home)s/cfg",
    "data": "%(base)s/data",
    "deep": "%(data)s/x",
    "pct": "100%%"
  }
}
' "" json interp.ini
  expect "json --interpolate, with errors" 3 '{
  "DEFAULT": {
    "home": "/u",
    "tmp": {"error": {"kind": "InterpolationError", "message": "unresolvable interpolation reference to \"base\"", "location": "interpolatingAccess"}}
  },
  "paths": {
    "base": "/srv",
    "cfg": "/u/cfg",
    "data": "/srv/data",
    "deep": "/srv/data/x",
    "pct": "100%"
  }
}
' 'varnelle: interp.ini: 1 value does not expand; see the "error" objects
' json interp.ini --interpolate
  expect "json --interpolate, syntax and depth errors" 3 '{
  "paths": {
    "bad": {"error": {"kind": "InterpolationError", "message": "unresolvable interpolation reference to \"nosuch\"", "location": "interpolatingAccess"}},
    "base": "/srv",
    "data": "/srv/data",
    "lone": {"error": {"kind": "InterpolationError", "message": "paths/lone:1:4: unexpected \" \"; expected \"%(\"", "location": "interpolatingAccess"}},
    "self": {"error": {"kind": "InterpolationError", "message": "maximum interpolation depth exceeded", "location": "interpolatingAccess"}}
  }
}
' 'varnelle: interp_bad.ini: 3 values do not expand; see the "error" objects
' json --interpolate interp_bad.ini
  printf '[s]\na = x\nb = %%(a)s%%(a)s\nc = %%(b)s%%(b)s\n' >"$T/bound.ini"
  expect "json --interpolate, a value past the bound" 3 '{
  "s": {
    "a": "x",
    "b": "xx",
    "c": {"error": {"kind": "InterpolationError", "message": "interpolation result exceeds 3 bytes", "location": "interpolatingAccess"}}
  }
}
' "varnelle: $T/bound.ini: 1 value does not expand; see the \"error\" objects
" json "$T/bound.ini" --interpolate --max-expansion=3
  expect "items --interpolate, a value past the bound" 3 "" "$T/bound.ini:4:10: error: cannot expand (s/c): the result would exceed 3 bytes
c = %(b)s%(b)s
         ^
note: --max-expansion sets the bound
" items "$T/bound.ini" s --interpolate --max-expansion=3
  expect "dump --interpolate, exactly at the bound in total" 0 "[s]
a: x
b: xx
c: xxxx

" "" dump "$T/bound.ini" --interpolate --max-expansion=7
  # Each value within the bound, their total past it: the whole command is refused.
  for command in "json $T/bound.ini" "items $T/bound.ini s" "dump $T/bound.ini"; do
    # shellcheck disable=SC2086
    expect "$command --interpolate, the total past the bound" 3 "" "varnelle: $T/bound.ini: the expanded values exceed 6 bytes in total (see --max-expansion)
" $command --interpolate --max-expansion=6
  done
  # A value of DEFAULT that builds most of the bound and then fails, named by every section:
  # each section reports the failure, which is worked out once.
  printf '[DEFAULT]\na0 = xxxx\na1 = %%(a0)s%%(a0)s%%(a0)s%%(a0)s\na2 = %%(a1)s%%(a1)s%%(a1)s%%(a1)s%%(missing)s\n[s1]\nx = %%(a2)s\n[s2]\nx = <%%(a2)s>\n' >"$T/fails.ini"
  expect "json --interpolate, a failing DEFAULT value named by every section" 3 '{
  "DEFAULT": {
    "a0": "xxxx",
    "a1": "xxxxxxxxxxxxxxxx",
    "a2": {"error": {"kind": "InterpolationError", "message": "unresolvable interpolation reference to \"missing\"", "location": "interpolatingAccess"}}
  },
  "s1": {
    "x": {"error": {"kind": "InterpolationError", "message": "unresolvable interpolation reference to \"missing\"", "location": "interpolatingAccess"}}
  },
  "s2": {
    "x": {"error": {"kind": "InterpolationError", "message": "unresolvable interpolation reference to \"missing\"", "location": "interpolatingAccess"}}
  }
}
' "varnelle: $T/fails.ini: 3 values do not expand; see the \"error\" objects
" json "$T/fails.ini" --interpolate --max-expansion=100
  expect "json escaping" 0 '{
  "quotes \"and\" \\back\\slashes": {
    "say": "he said \"hi\" \\ bye",
    "tab": "a\tb",
    "unicode": "caf€ ü"
  }
}
' "" json json.ini
  expect "json, empty section" 0 '{
  "DEFAULT": {
    "base": "/srv",
    "port": "80"
  },
  "empty": {},
  "web": {
    "bad": "maybe",
    "big": "9223372036854775808",
    "debug": "Yes",
    "host": "example.org",
    "huge": "1e300",
    "motd": "line one\nline two",
    "negative": "-7",
    "ratio": "0.1",
    "workers": "8"
  }
}
' "" json basic.ini
  printf '' >"$T/empty.ini"
  expect "json of nothing" 0 '{}
' "" json "$T/empty.ini"
}

# Real-looking files: setting one existing option changes exactly that line, and nothing
# else of the file (comments, byte-order mark, CR LF, duplicates) moves.
group_documents() {
  local data="$D/../data/documents" row file section option value
  for row in "backup.service|Service|Nice|5" "editor.ini|display|width|2560" \
    "mailrelay.conf|listen|port|2525" "network.ini|Options|Timeout|60" \
    "tox.ini|flake8|max-line-length|120" "tox.ini|testenv|description|unit tests"; do
    IFS='|' read -r file section option value <<<"$row"
    cp "$data/$file" "$T/$file"
    (cd "$T" && "$V" set --in-place --diff "$file" "$section" "$option" "$value") >"$T/diff" 2>"$T/err"
    local status=$?
    checks=$((checks + 1))
    local removed added
    removed=$(tail -n +3 "$T/diff" | grep -c '^-')
    added=$(tail -n +3 "$T/diff" | grep -c '^+')
    if [ "$status" != 0 ] || [ "$removed" != 1 ] || [ "$added" != 1 ] || [ -s "$T/err" ]; then
      fail "$file: set $section $option: status $status, $removed removed, $added added" "$(cat "$T/diff" "$T/err")"
    fi
    # The diff printed is the change made: the system's diff agrees line for line.
    checks=$((checks + 1))
    [ "$(diff -u "$data/$file" "$T/$file" | tail -n +3)" = "$(tail -n +3 "$T/diff")" ] ||
      fail "$file: the printed diff is not the change made" "$(diff -u "$data/$file" "$T/$file")"
    checks=$((checks + 1))
    [ "$("$V" get "$T/$file" "$section" "$option")" = "$value" ] || fail "$file: the value does not read back"
  done
  # Deleting an option removes its lines only.
  cp "$data/tox.ini" "$T/tox.ini"
  (cd "$T" && "$V" del --in-place tox.ini testenv:lint deps)
  checks=$((checks + 1))
  [ "$(diff "$data/tox.ini" "$T/tox.ini")" = "22,24d21
< deps =
<     ruff
<     mypy" ] || fail "tox.ini: del" "$(diff "$data/tox.ini" "$T/tox.ini")"
}

# Edits of one file from many processes at once: every edit is kept, every run succeeds,
# and a reader running alongside never sees a partial file.
group_locking() {
  local f="$T/shared.ini" i pids=() failed=0
  printf '# shared\n[s]\n' >"$f"
  (for i in $(seq 1 300); do "$V" check "$f" || echo "reader failed"; done) >"$T/reader.log" 2>&1 &
  local reader=$!
  for i in $(seq 1 32); do
    "$V" set --in-place "$f" s "key$i" "value $i" 2>"$T/writer$i.err" &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=$((failed + 1)); cat "$T/writer$((i + 1)).err"; }
  done
  wait "$reader"
  checks=$((checks + 1))
  [ "$failed" = 0 ] || fail "32 parallel writers: $failed exited non-zero"
  checks=$((checks + 1))
  local kept
  kept=$("$V" options "$f" s | wc -l)
  [ "$kept" = 32 ] || fail "32 parallel writers: $kept of 32 keys kept"
  checks=$((checks + 1))
  [ ! -s "$T/reader.log" ] || fail "a reader saw a partial file" "$(head -5 "$T/reader.log")"
  checks=$((checks + 1))
  [ "$(ls -A "$T" | grep -c 'shared\.ini.\|^\.vn-')" = 0 ] || fail "files left beside the edited one: $(ls -A "$T")"

  # Writers that all find FILE missing: one creates it, the others start again on it.
  pids=()
  for i in $(seq 1 32); do
    "$V" set --in-place "$T/born.ini" s "key$i" "value $i" 2>"$T/writer$i.err" &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=$((failed + 1)); cat "$T/writer$((i + 1)).err"; }
  done
  checks=$((checks + 1))
  kept=$("$V" options "$T/born.ini" s | wc -l)
  [ "$failed" = 0 ] && [ "$kept" = 32 ] || fail "32 writers creating FILE: $failed failed, $kept of 32 keys kept"

  # A lock held by another process: waiting is bounded, the file is named, nothing changes.
  printf '[s]\nk = v\n' >"$T/held.ini"
  cp "$T/held.ini" "$T/held.orig"
  flock "$T/held.ini" sleep 1.5 &
  local holder=$!
  sleep 0.3
  CWD="$T" expect "lock timeout" 4 "" "varnelle: cannot lock held.ini: another process holds its lock; gave up after 0.2 seconds (see --lock-timeout)
" set --in-place --lock-timeout=0.2 held.ini s k w
  checks=$((checks + 1))
  cmp -s "$T/held.ini" "$T/held.orig" || fail "a timed-out edit changed the file"
  # With time to wait, the edit goes through once the lock is free.
  CWD="$T" expect "lock waited for" 0 "" "" set --in-place --lock-timeout=20 held.ini s k w
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  expect "bad lock timeout" 2 "" "varnelle set: invalid --lock-timeout 'soon'; expected a number of seconds from 0 to 86400
$(usage_hint set)
" set --in-place --lock-timeout=soon basic.ini s k v

  # The POSIX record lock (what crudini and Python's fcntl.lockf take) is waited for too,
  # within the same timeout.
  if command -v python3 >/dev/null; then
    printf '[s]\nk = v\n' >"$T/lockf.ini"
    python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "r+"); fcntl.lockf(f, fcntl.LOCK_EX); print("held", flush=True); time.sleep(1.5)' \
      "$T/lockf.ini" >"$T/lockf.out" &
    holder=$!
    while [ ! -s "$T/lockf.out" ]; do sleep 0.05; done
    CWD="$T" expect "record lock timeout" 4 "" "varnelle: cannot lock lockf.ini: another process holds its lock; gave up after 0.2 seconds (see --lock-timeout)
" set --in-place --lock-timeout=0.2 lockf.ini s k w
    CWD="$T" expect "record lock waited for" 0 "" "" set --in-place --lock-timeout=20 lockf.ini s k w
    wait "$holder"
  fi

  # crudini's --set takes the record lock and checks the path as this tool does, so the
  # two kinds of writer take turns.
  if ! command -v crudini >/dev/null; then
    echo "skipping the crudini writers: crudini is missing"
    return
  fi
  printf '[s]\n' >"$T/mixed.ini"
  pids=()
  for i in $(seq 1 16); do
    "$V" set --in-place "$T/mixed.ini" s "varnelle$i" "$i" 2>"$T/writer$i.err" &
    pids+=($!)
    crudini --set "$T/mixed.ini" s "crudini$i" "$i" 2>"$T/crudini$i.err" &
    pids+=($!)
  done
  failed=0
  for i in "${!pids[@]}"; do wait "${pids[$i]}" || failed=$((failed + 1)); done
  checks=$((checks + 1))
  [ "$failed" = 0 ] || fail "16 + 16 writers with crudini: $failed exited non-zero" "$(cat "$T"/writer*.err "$T"/crudini*.err)"
  checks=$((checks + 1))
  kept=$("$V" options "$T/mixed.ini" s | wc -l)
  [ "$kept" = 32 ] || fail "16 varnelle + 16 crudini writers: $kept of 32 keys kept"
}

# What --in-place must not do to a file: lose its mode or owner, replace what the caller
# may not write, read a FIFO, split a hard link, or leave a half-written file.
group_safety() {
  local f="$T/mode.ini"
  printf '[s]\nk = v\n' >"$f"
  local mode
  for mode in 2755 4750 6711 1644 600; do
    chmod "$mode" "$f"
    CWD="$T" expect "set --in-place keeps mode $mode" 0 "" "" set --in-place mode.ini s k "m$mode"
    checks=$((checks + 1))
    [ "$(stat -c %a "$f")" = "$mode" ] || fail "mode $mode became $(stat -c %a "$f")"
  done
  if [ "$(id -u)" = 0 ]; then
    chown 65534:65534 "$f"
    chmod 2755 "$f"
    CWD="$T" expect "set --in-place keeps the owner" 0 "" "" set --in-place mode.ini s k owner
    checks=$((checks + 1))
    [ "$(stat -c %u:%g:%a "$f")" = 65534:65534:2755 ] || fail "owner and mode became $(stat -c %u:%g:%a "$f")"
  fi

  # A file the caller may not write, in a directory it may write: refused, unchanged.
  if unprivileged true; then
    mkdir -m 777 "$T/open"
    printf '[s]\nk = v\n' >"$T/open/ro.ini"
    chmod 444 "$T/open/ro.ini"
    cp -p "$T/open/ro.ini" "$T/ro.orig"
    CWD="$T" AS=unprivileged expect "read-only file refused" 4 "" "varnelle: cannot edit open/ro.ini: you may not write it (its permissions forbid it)
" set --in-place open/ro.ini s k w
    checks=$((checks + 1))
    cmp -s "$T/open/ro.ini" "$T/ro.orig" && [ "$(stat -c %a "$T/open/ro.ini")" = 444 ] ||
      fail "a read-only file was changed"
    checks=$((checks + 1))
    [ "$(ls -A "$T/open")" = ro.ini ] || fail "files left beside a refused edit: $(ls -A "$T/open")"
  fi

  # A FIFO is refused before it is opened: the writer waiting on it is not woken, and its
  # data is still there for the next reader.
  mkfifo "$T/pipe.ini"
  (printf '[s]\nk = fifo\n' >"$T/pipe.ini") &
  local writer=$!
  CWD="$T" expect "FIFO refused" 4 "" "varnelle: cannot edit pipe.ini: a FIFO, not a regular file
" set --in-place pipe.ini s k v
  checks=$((checks + 1))
  [ "$(timeout 5 cat "$T/pipe.ini")" = "[s]
k = fifo" ] || fail "the FIFO's data was consumed"
  wait "$writer"
  CWD="$T" expect "directory refused" 4 "" "varnelle: cannot edit open: a directory, not a regular file
" del --in-place open s
  expect "device refused" 4 "" "varnelle: cannot edit /dev/null: a character device, not a regular file
" set --in-place /dev/null s k v

  # A hard link is never split: the edit is refused and both names keep the one file.
  printf '[s]\nk = v\n' >"$T/linked.ini"
  ln "$T/linked.ini" "$T/other-name.ini"
  CWD="$T" expect "hard link refused" 4 "" "varnelle: cannot edit linked.ini: it has 2 hard links, and replacing it would split them (add --overwrite to write into the file itself, keeping its links; or edit it without --in-place, or remove the other links)
" set --in-place linked.ini s k w
  checks=$((checks + 1))
  [ "$(stat -c %h:%i "$T/linked.ini")" = "$(stat -c %h:%i "$T/other-name.ini")" ] &&
    [ "$(stat -c %h "$T/linked.ini")" = 2 ] || fail "the hard link was split"

  # A write that fails part way (here the file-size limit, as a full disk would): the file
  # is untouched and the temporary file is gone.
  mkdir "$T/full"
  { printf '[s]\n'; for i in $(seq 1 200); do printf 'key%d = some value to fill the file\n' "$i"; done; } \
    >"$T/full/big.ini"
  cp "$T/full/big.ini" "$T/big.orig"
  (cd "$T/full" && ulimit -f 4 && trap '' XFSZ && exec "$V" set --in-place big.ini s new value) \
    >"$T/out" 2>"$T/err"
  local status=$?
  checks=$((checks + 1))
  [ "$status" = 4 ] && [ "$(cat "$T/err")" = "varnelle: cannot write big.ini: File too large" ] ||
    fail "failed write: status $status, stderr $(cat "$T/err")"
  checks=$((checks + 1))
  cmp -s "$T/full/big.ini" "$T/big.orig" || fail "a failed write changed the file"
  checks=$((checks + 1))
  [ "$(ls -A "$T/full")" = big.ini ] || fail "a failed write left files: $(ls -A "$T/full")"

  # A bind-mounted file cannot be renamed over: refused at the rename, nothing left behind.
  # (Needs root, and a system that lets it mount.)
  mkdir "$T/bind"
  printf '[s]\nk = v\n' >"$T/bind/source.ini"
  : >"$T/bind/mounted.ini"
  if [ "$(id -u)" = 0 ] && mount --bind "$T/bind/source.ini" "$T/bind/mounted.ini" 2>/dev/null; then
    CWD="$T/bind" expect "bind-mounted file" 4 "" "varnelle: cannot write mounted.ini: Device or resource busy (it is a mount point, such as a bind-mounted file, which cannot be replaced; add --overwrite to write into it instead)
" set --in-place mounted.ini s k w
    checks=$((checks + 1))
    [ "$(cat "$T/bind/source.ini")" = "[s]
k = v" ] && [ "$(ls -A "$T/bind")" = "mounted.ini
source.ini" ] || fail "a bind-mounted file was changed, or files were left: $(ls -A "$T/bind")"
    umount "$T/bind/mounted.ini"
  fi

  # A missing FILE is created with the mode the umask gives.
  (cd "$T" && umask 027 && "$V" set --in-place created.ini s k v)
  same_file "set --in-place creates FILE" "[s]
k = v
" "$T/created.ini"
  checks=$((checks + 1))
  [ "$(stat -c %a "$T/created.ini")" = 640 ] || fail "created with mode $(stat -c %a "$T/created.ini")"
  # A failed edit of a missing FILE leaves no file.
  CWD="$T" expect "set --in-place, refused value, missing file" 3 "" "varnelle: never.ini: set: cannot write the value \" x\": the value's first line has blanks at an end
" set --in-place never.ini s k " x"
  checks=$((checks + 1))
  [ ! -e "$T/never.ini" ] || fail "a failed edit left the file it would have created"
  CWD="$T" expect "set --in-place, missing directory" 4 "" "varnelle: cannot create nodir/app.ini: No such file or directory
" set --in-place nodir/app.ini s k v
}

# The FNV-1a hash of a name, as the tool puts it in the names of its temporary files.
name_hash() {
  local h=2166136261 i c
  for ((i = 0; i < ${#1}; i++)); do
    printf -v c '%d' "'${1:i:1}"
    h=$(((h ^ c) * 16777619 & 0xffffffff))
  done
  printf '%08x' "$h"
}

# Temporary files: short names whatever FILE's, and what killed edits left is cleared.
group_temporaries() {
  mkdir "$T/tmp"
  local long
  long=$(printf 'n%.0s' $(seq 250)).ini
  printf '[s]\nk = v\n' >"$T/tmp/$long"
  CWD="$T/tmp" expect "set --in-place, a 254-byte name" 0 "" "" set --in-place "$long" s k w
  same_file "set --in-place, a 254-byte name, content" "[s]
k = w
" "$T/tmp/$long"

  # Litter of this file by a process that is gone goes; anything else stays: a live
  # process's, another file's, names that only look alike, a backup copy.
  printf '[s]\nk = v\n' >"$T/tmp/app.ini"
  local hash other dead
  hash=$(name_hash app.ini)
  other=$(name_hash other.ini)
  true &
  dead=$!
  wait "$dead"
  local stale=".vn-$hash-$dead-0123456789abcdef.tmp"
  local kept=(".vn-$hash-$$-0123456789abcdef.tmp" ".vn-$other-$dead-0123456789abcdef.tmp"
    ".vn-$hash-$dead-0123456789abcdef.tmp~" ".vn-$hash-$dead-0123456789abcdeF.tmp"
    ".vn-$hash-$dead-0123456789abcdef.bak" ".vn-$hash--0123456789abcdef.tmp")
  local name
  for name in "$stale" "${kept[@]}"; do printf 'partial' >"$T/tmp/$name"; done
  mkdir "$T/tmp/.vn-$hash-$dead-fedcba9876543210.tmp"
  CWD="$T/tmp" expect "set --in-place clears stale temporaries" 0 "" "" set --in-place app.ini s k w
  checks=$((checks + 1))
  [ ! -e "$T/tmp/$stale" ] || fail "a killed edit's temporary file was not removed"
  for name in "${kept[@]}" ".vn-$hash-$dead-fedcba9876543210.tmp"; do
    checks=$((checks + 1))
    [ -e "$T/tmp/$name" ] || fail "removed $name, which is not a dead edit's temporary of app.ini"
  done
}

# Symbolic links: followed as the kernel's protected-symlinks rule allows, never when
# another user planted them in a sticky world-writable directory; a dangling link's
# target is created; a loop is an error.
group_links() {
  local f
  mkdir -p "$T/links/real"
  printf '[s]\nk = v\n' >"$T/links/real/loop-free.ini"
  ln -s self.ini "$T/links/self.ini"
  ln -s b.ini "$T/links/a.ini"
  ln -s a.ini "$T/links/b.ini"
  for f in self.ini a.ini; do
    CWD="$T/links" expect "link loop $f" 4 "" "varnelle: cannot read $f: Too many levels of symbolic links
" set --in-place "$f" s k w
  done

  # A dangling link: the target is made with the umask's mode and the link stays.
  ln -s real/new.ini "$T/links/dangling.ini"
  (cd "$T/links" && umask 027 && "$V" set --in-place dangling.ini s k v)
  checks=$((checks + 1))
  [ -L "$T/links/dangling.ini" ] && [ "$(stat -c %a "$T/links/real/new.ini" 2>&1)" = 640 ] ||
    fail "set --in-place through a dangling link: $(ls -l "$T/links" "$T/links/real")"
  same_file "dangling link, created target" "[s]
k = v
" "$T/links/real/new.ini"
  CWD="$T/links" expect "dangling link, --existing" 4 "" "varnelle: cannot read real/none.ini: No such file or directory
" set --in-place --existing real/none.ini s k v

  [ "$(id -u)" = 0 ] || {
    echo "skipping the planted-link cases: they need root (to plant links as user nobody)"
    return
  }
  # User nobody plants links in a sticky world-writable directory, to a file of root's in
  # a directory only root may enter; root edits through them.
  mkdir -m 1777 "$T/links/sticky"
  mkdir -m 1777 "$T/links/theirs"
  chown 65534:65534 "$T/links/theirs"
  mkdir -m 700 "$T/links/secret"
  local secret='[s]
k = secret
'
  printf '%s' "$secret" >"$T/links/secret/root.ini"
  chmod 600 "$T/links/secret/root.ini"
  # case: directory, link name, link target, who makes the link, whether it is followed
  local cases=(
    "sticky planted.ini ../secret/root.ini nobody no"
    "sticky dir ../secret nobody no"
    "sticky dangling.ini ../secret/made.ini nobody no"
    "sticky root-made.ini ../secret/root.ini root yes"
    "theirs owner-made.ini ../secret/root.ini nobody yes"
  )
  local c dir name target who followed path
  for c in "${cases[@]}"; do
    read -r dir name target who followed <<<"$c"
    if [ "$who" = nobody ]; then
      setpriv --reuid=65534 --regid=65534 --clear-groups ln -s "$target" "$T/links/$dir/$name"
    else
      ln -s "$target" "$T/links/$dir/$name"
    fi
    path=$dir/$name
    [ "$name" = dir ] && path=$dir/dir/root.ini
    if [ "$followed" = yes ]; then
      CWD="$T/links" expect "link made by $who in $dir is followed" 0 "" "" set --in-place "$path" s k "$name"
      printf '%s' "$secret" >"$T/links/secret/root.ini"
    else
      CWD="$T/links" expect "link planted by $who in $dir is not followed ($name)" 4 "" \
        "varnelle: cannot edit $path: a symbolic link on its path stands in a sticky world-writable directory and is owned by neither you nor the directory's owner, so it is not followed
" set --in-place "$path" s k planted
    fi
    checks=$((checks + 1))
    [ "$(cat "$T/links/secret/root.ini")" = "${secret%$'\n'}" ] && [ "$(ls -A "$T/links/secret")" = root.ini ] &&
      [ -L "$T/links/$dir/$name" ] || fail "editing through $path changed what it must not: $(ls -lA "$T/links/secret" "$T/links/$dir")"
  done
  same_file "a followed link edits the target" "$secret" "$T/links/secret/root.ini"
}

# POSIX ACLs and extended attributes survive a replacing edit; a directory's default ACL
# does not add itself to a replaced file, while a new file gets it as any new file does.
group_attributes() {
  mkdir "$T/attr"
  local f="$T/attr/secret.ini"
  printf '[s]\npassword = x\n' >"$f"
  chmod 600 "$f"
  if ! setfacl -m u:nobody:rw-,g::---,m::rw- "$f" 2>/dev/null || ! setfattr -n user.note -v kept "$f" 2>/dev/null; then
    echo "skipping the ACL and extended attribute cases: setfacl or setfattr is missing or not supported here"
    return
  fi
  [ "$(id -u)" = 0 ] && setfattr -n trusted.note -v root-only "$f"
  local acl xattrs
  acl=$(getfacl -p "$f")
  xattrs=$(getfattr --absolute-names -d -m - "$f")
  CWD="$T/attr" expect "set --in-place, a file with an ACL" 0 "" "" set --in-place secret.ini s password y
  checks=$((checks + 1))
  [ "$(getfacl -p "$f")" = "$acl" ] || fail "the ACL changed" "$(diff <(echo "$acl") <(getfacl -p "$f"))"
  checks=$((checks + 1))
  [ "$(getfattr --absolute-names -d -m - "$f")" = "$xattrs" ] || fail "the extended attributes changed" "$(getfattr --absolute-names -d -m - "$f")"
  checks=$((checks + 1))
  [ "$(stat -c %a "$f")" = 660 ] || fail "mode and mask became $(stat -c %a "$f")"
  if [ "$(id -u)" = 0 ]; then
    # What the ACL grants and denies still holds: nobody reads, a group member does not.
    checks=$((checks + 1))
    setpriv --reuid=65534 --regid=65534 --clear-groups cat "$f" >/dev/null 2>&1 &&
      ! setpriv --reuid=1 --regid=0 --clear-groups cat "$f" >/dev/null 2>&1 ||
      fail "access changed after the edit"
  fi

  mkdir "$T/attr/inherit"
  setfacl -d -m u:nobody:rwx "$T/attr/inherit"
  printf '[s]\nk = 1\n' >"$T/attr/inherit/plain.ini"
  setfacl -b "$T/attr/inherit/plain.ini"
  chmod 640 "$T/attr/inherit/plain.ini"
  CWD="$T/attr/inherit" expect "set --in-place in a directory with a default ACL" 0 "" "" set --in-place plain.ini s k 2
  checks=$((checks + 1))
  [ "$(getfacl -pc "$T/attr/inherit/plain.ini" | grep -c nobody)" = 0 ] && [ "$(stat -c %a "$T/attr/inherit/plain.ini")" = 640 ] ||
    fail "a replaced file took the directory's default ACL: $(getfacl -pc "$T/attr/inherit/plain.ini")"
  CWD="$T/attr/inherit" expect "set --in-place creates a file in a directory with a default ACL" 0 "" "" set --in-place new.ini s k 2
  checks=$((checks + 1))
  [ "$(getfacl -pc "$T/attr/inherit/new.ini" | grep -c '^user:nobody:rwx')" = 1 ] ||
    fail "a new file did not get the directory's default ACL: $(getfacl -pc "$T/attr/inherit/new.ini")"
}

# SIGINT, SIGTERM and SIGHUP while the temporary file exists remove it and leave FILE.
group_interrupt() {
  if ! command -v python3 >/dev/null; then
    echo "skipping the signal cases: python3 is missing"
    return
  fi
  mkdir "$T/interrupt"
  checks=$((checks + 1))
  local out
  out=$(python3 "$D/interrupt.py" "$V" "$T/interrupt" 2>&1) || fail "signals during set --in-place" "$out"
}

# --overwrite: the new text goes into the file itself, for what cannot be replaced by a
# rename; the backup copy is gone afterwards.
group_overwrite() {
  mkdir "$T/over"
  printf '[s]\nk = v\nlong = a line that the edit removes\n' >"$T/over/linked.ini"
  ln "$T/over/linked.ini" "$T/over/other.ini"
  local inode
  inode=$(stat -c %i "$T/over/linked.ini")
  CWD="$T/over" expect "--overwrite, hard link" 0 "" "" set --in-place --overwrite linked.ini s k w
  CWD="$T/over" expect "--overwrite, shorter text" 0 "" "" del --in-place --overwrite other.ini s long
  same_file "--overwrite, both names" "[s]
k = w
" "$T/over/other.ini"
  checks=$((checks + 1))
  [ "$(stat -c %i:%h "$T/over/linked.ini")" = "$inode:2" ] && [ "$(ls -A "$T/over")" = "linked.ini
other.ini" ] || fail "--overwrite split the link or left files: $(ls -liA "$T/over")"
  expect "--overwrite without --in-place" 2 "" "varnelle set: option '--overwrite' needs '--in-place'
$(usage_hint set)
" set --overwrite basic.ini s k v

  # A write that fails part way (the file-size limit, as a full disk would): the old text
  # is written back and the backup copy removed.
  mkdir "$T/over/full"
  printf '[s]\nk = v\n' >"$T/over/full/app.ini"
  (cd "$T/over/full" && ulimit -f 4 && trap '' XFSZ && exec "$V" set --in-place --overwrite app.ini s k \
    "$(printf 'x%.0s' $(seq 5000))") >"$T/out" 2>"$T/err"
  local status=$?
  checks=$((checks + 1))
  [ "$status" = 4 ] && [ "$(cat "$T/err")" = "varnelle: cannot write app.ini: File too large" ] ||
    fail "--overwrite, failed write: status $status, stderr $(cat "$T/err")"
  same_file "--overwrite, failed write, content" "[s]
k = v
" "$T/over/full/app.ini"
  checks=$((checks + 1))
  [ "$(ls -A "$T/over/full")" = app.ini ] || fail "--overwrite, failed write, left files: $(ls -A "$T/over/full")"

  # A directory the editor may not write: the backup goes to $TMPDIR instead.
  if unprivileged true; then
    mkdir "$T/over/ro" "$T/over/tmp"
    printf '[s]\nk = v\n' >"$T/over/ro/app.ini"
    chmod 666 "$T/over/ro/app.ini"
    chmod 555 "$T/over/ro"
    chmod 777 "$T/over/tmp"
    CWD="$T/over" TMPDIR="$T/over/tmp" AS=unprivileged expect "--overwrite, directory not writable" 0 "" "" \
      set --in-place --overwrite ro/app.ini s k w
    same_file "--overwrite, directory not writable, content" "[s]
k = w
" "$T/over/ro/app.ini"
    checks=$((checks + 1))
    [ -z "$(ls -A "$T/over/tmp")" ] && [ "$(ls -A "$T/over/ro")" = app.ini ] || fail "the backup copy was left"
    # ... and goes from there too when the write fails and the old text is put back.
    (cd "$T/over" && ulimit -f 4 && trap '' XFSZ && TMPDIR="$T/over/tmp" unprivileged "$V" set --in-place \
      --overwrite ro/app.ini s k "$(printf 'x%.0s' $(seq 5000))") 2>"$T/err"
    checks=$((checks + 1))
    [ "$(cat "$T/err")" = "varnelle: cannot write ro/app.ini: File too large" ] && [ -z "$(ls -A "$T/over/tmp")" ] &&
      [ "$(cat "$T/over/ro/app.ini")" = "[s]
k = w" ] || fail "--overwrite, failed write with the backup in \$TMPDIR: $(cat "$T/err"); left: $(ls -A "$T/over/tmp")"
    chmod 755 "$T/over/ro"
  fi

  mkdir "$T/over/bind"
  printf '[s]\nk = v\n' >"$T/over/bind/source.ini"
  : >"$T/over/bind/mounted.ini"
  if [ "$(id -u)" = 0 ] && mount --bind "$T/over/bind/source.ini" "$T/over/bind/mounted.ini" 2>/dev/null; then
    CWD="$T/over/bind" expect "--overwrite, bind-mounted file" 0 "" "" set --in-place --overwrite mounted.ini s k w
    umount "$T/over/bind/mounted.ini"
    same_file "--overwrite, bind-mounted file, source" "[s]
k = w
" "$T/over/bind/source.ini"
    checks=$((checks + 1))
    [ "$(ls -A "$T/over/bind")" = "mounted.ini
source.ini" ] || fail "files left beside a bind-mounted file: $(ls -A "$T/over/bind")"
  else
    echo "skipping the bind-mount case: it needs root and a system that lets it mount"
  fi
}

# What crudini and git config users reach for: --existing, --if-exists, --diff, and set
# on a missing FILE.
group_scripting() {
  printf '# settings\n[s]\nk = v\nother = 1\n' >"$T/s.ini"
  cp "$T/s.ini" "$T/s.orig"
  CWD="$T" expect "set --existing" 0 "" "" set --in-place --existing s.ini s k w
  CWD="$T" expect "set --existing, missing option" 1 "" "varnelle: s.ini: option \"nothere\" not found in section \"s\"
" set --in-place --existing s.ini s nothere w
  CWD="$T" expect "set --existing, missing section" 1 "" "varnelle: s.ini: section \"t\" not found
" set --in-place --existing s.ini t k w
  CWD="$T" expect "set --existing, missing file" 4 "" "varnelle: cannot read none.ini: No such file or directory
" set --in-place --existing none.ini s k w
  checks=$((checks + 1))
  [ ! -e "$T/none.ini" ] || fail "set --existing created a file"
  CWD="$T" expect "del --if-exists, missing option" 0 "" "" del --in-place --if-exists s.ini s nothere
  CWD="$T" expect "del --if-exists, missing section" 0 "" "" del --in-place --if-exists s.ini nosuch
  CWD="$T" expect "del --if-exists, missing file" 0 "" "" del --in-place --if-exists none.ini s k
  checks=$((checks + 1))
  [ ! -e "$T/none.ini" ] || fail "del --if-exists created a file"
  CWD="$T" expect "del without --if-exists, missing option" 1 "" "varnelle: s.ini: option \"nothere\" not found in section \"s\"
" del --in-place s.ini s nothere

  # A set or del that changes nothing leaves the file alone: same inode, same time.
  printf '# keep\n[s]\nk = v\n' >"$T/same.ini"
  touch -d '2001-02-03 04:05:06' "$T/same.ini"
  local before
  before=$(stat -c %i:%Y "$T/same.ini")
  CWD="$T" expect "no-op set" 0 "" "" set --in-place same.ini s k v
  CWD="$T" expect "no-op del --if-exists" 0 "" "" del --in-place --if-exists same.ini s nothere
  CWD="$T" expect "no-op set, diff" 0 "" "" set --in-place --diff same.ini s K v
  checks=$((checks + 1))
  [ "$(stat -c %i:%Y "$T/same.ini")" = "$before" ] || fail "a no-op edit replaced the file"

  # set on a missing FILE starts from an empty one.
  CWD="$T" expect "set on a missing FILE" 0 "[s]
k = v
" "" set missing.ini s k v
  CWD="$T" expect "set --diff on a missing FILE" 0 "--- missing.ini
+++ missing.ini
@@ -0,0 +1,2 @@
+[s]
+k = v
" "" set --diff missing.ini s k v
  checks=$((checks + 1))
  [ ! -e "$T/missing.ini" ] || fail "set without --in-place created FILE"
}

# Everything echoed from a file is escaped, and no file makes an error long.
group_escaping() {
  printf '[s\033[2Jx\n' >"$T/esc.ini"
  CWD="$T" expect "ESC in a source line" 3 "" "esc.ini:1:8: error: section header without its closing \"]\"
[s\\u{1b}[2Jx
            ^
" check esc.ini
  printf '[s]\nk = \033]0;pwned\007\n' >"$T/esc2.ini"
  CWD="$T" expect "ESC in a value in a message" 3 "" "esc2.ini:2:5: error: couldn't parse value \\u{1b}]0;pwned\\u{7} from (s/k); expected a decimal integer
k = \\u{1b}]0;pwned\\u{7}
    ^
" get esc2.ini s k --type=int
  printf '[s]\n  stray\033[0m\n' >"$T/esc3.ini"
  CWD="$T" expect "ESC in a continuation line" 3 "" "esc3.ini:2:3: error: unexpected indented line
  stray\\u{1b}[0m
  ^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
" check esc3.ini
  # An unclosed "[" on a 10 MB line: the error stays small.
  { printf '['; head -c 10000000 /dev/zero | tr '\0' x; printf '\n'; } >"$T/long.ini"
  (cd "$T" && "$V" check long.ini) >"$T/out" 2>"$T/err"
  local status=$?
  checks=$((checks + 1))
  [ "$status" = 3 ] && [ "$(wc -c <"$T/err")" -lt 4096 ] && [ ! -s "$T/out" ] ||
    fail "10 MB line: status $status, $(wc -c <"$T/err") bytes of error"
  checks=$((checks + 1))
  [ "$(head -n 1 "$T/err")" = 'long.ini:1:10000002: error: section header without its closing "]"' ] ||
    fail "10 MB line: $(head -c 300 "$T/err")"
  # A 10 MB continuation after a header: the token in the message is cut.
  { printf '[s]\n  '; head -c 10000000 /dev/zero | tr '\0' y; printf '\n'; } >"$T/long2.ini"
  (cd "$T" && "$V" check long2.ini) >"$T/out" 2>"$T/err"
  status=$?
  checks=$((checks + 1))
  [ "$status" = 3 ] && [ "$(wc -c <"$T/err")" -lt 4096 ] ||
    fail "10 MB continuation: status $status, $(wc -c <"$T/err") bytes of error"
}

group_diff() {
  printf '[server]\nhost = a.example\nport = 80\n# c\n[gone]\nx = 1\n' >"$T/old.ini"
  printf '[server]\nPort = 8080\n\nhost = a.example\nnew = "q"\n  two\n[added]\n' >"$T/new.ini"
  printf '# the same, laid out otherwise\n[gone]\nX: 1\n[server]\nport=80\nhost=a.example\n' >"$T/same.ini"
  expect "diff, every kind of change" 1 '+ [added]
- [gone] x = "1"
- [gone]
+ [server] new = "\"q\"\ntwo"
~ [server] port: "80" -> "8080"
' "" diff "$T/old.ini" "$T/new.ini"
  expect "diff, the other way" 1 '- [added]
+ [gone]
+ [gone] x = "1"
- [server] new = "\"q\"\ntwo"
~ [server] port: "8080" -> "80"
' "" diff "$T/new.ini" "$T/old.ini"
  expect "diff, layout and comments are no change" 0 "" "" diff "$T/old.ini" "$T/same.ini"
  # diff OLD -f NEW: the sides in the order written, whichever of them is the stack (a
  # stack's section stands at no one place).
  while IFS='|' read -r out args; do
    printf -v out '%b' "$out"
    read -ra args <<<"$args"
    CWD=$T expect "diff in the order written: ${args[*]}" 1 "$out" "" diff --show-origin "${args[@]}"
  done <<'CASES'
+ [added]\n- [gone] x = "1"  (old.ini:6)\n- [gone]  (old.ini:5)\n+ [server] new = "\\"q\\"\\ntwo"  (new.ini:5)\n~ [server] port: "80" -> "8080"  (old.ini:3 -> new.ini:2)\n|old.ini -f new.ini
- [added]\n+ [gone]  (old.ini:5)\n+ [gone] x = "1"  (old.ini:6)\n- [server] new = "\\"q\\"\\ntwo"  (new.ini:5)\n~ [server] port: "8080" -> "80"  (new.ini:2 -> old.ini:3)\n|-f new.ini old.ini
~ [server] port: "80" -> "5"  (same.ini:5 -> arg:1)\n|same.ini -f old.ini -o server.port=5
~ [server] port: "5" -> "80"  (arg:1 -> same.ini:5)\n|-f old.ini -o server.port=5 same.ini
CASES
  CWD=$T expect "diff --show-origin" 1 '+ [added]  (new.ini:7)
- [gone] x = "1"  (old.ini:6)
- [gone]  (old.ini:5)
+ [server] new = "\"q\"\ntwo"  (new.ini:5)
~ [server] port: "80" -> "8080"  (old.ini:3 -> new.ini:2)
' "" diff --show-origin old.ini new.ini
  CWD=$T expect "diff --format=json --show-origin" 1 '{"changes": [
  {"kind": "section_added", "section": "added", "new_origin": "new.ini:7"},
  {"kind": "option_removed", "section": "gone", "option": "x", "old": "1", "old_origin": "old.ini:6"},
  {"kind": "section_removed", "section": "gone", "old_origin": "old.ini:5"},
  {"kind": "option_added", "section": "server", "option": "new", "new": "\"q\"\ntwo", "new_origin": "new.ini:5"},
  {"kind": "option_changed", "section": "server", "option": "port", "old": "80", "new": "8080", "old_origin": "old.ini:3", "new_origin": "new.ini:2"}
]}
' "" diff --format=json --show-origin old.ini new.ini
  expect "diff --format=json, equal" 0 '{"changes": []}
' "" diff --format=json merge_a.ini merge_a.ini
  # The kept definitions: the last of repeated sections and names, and leading options that
  # a later [DEFAULT] header drops.
  printf 'lead = 1\n[s]\nk = 1\n[s]\nk = 2\nK = 3\n' >"$T/twice-old.ini"
  printf 'x = 0\n[DEFAULT]\nlead = 2\n[t]\n' >"$T/twice-new.ini"
  CWD=$T expect "diff --show-origin, the kept definitions" 1 '~ [DEFAULT] lead: "1" -> "2"  (twice-old.ini:1 -> twice-new.ini:3)
- [s] k = "3"  (twice-old.ini:6)
- [s]  (twice-old.ini:4)
+ [t]  (twice-new.ini:4)
' "" diff --show-origin twice-old.ini twice-new.ini
  STDIN="$T/new.ini" expect "diff against standard input" 1 '- [DEFAULT] timeout = "30"  (merge_a.ini:2)
+ [added]  (<stdin>:7)
- [only_a] x = "1"  (merge_a.ini:9)
- [only_a]  (merge_a.ini:8)
+ [server] new = "\"q\"\ntwo"  (<stdin>:5)
~ [server] port: "80" -> "8080"  (merge_a.ini:6 -> <stdin>:2)
' "" diff --show-origin merge_a.ini -
  expect "diff, a missing file" 4 "" "varnelle: cannot read nothere.ini: No such file or directory
" diff merge_a.ini nothere.ini
  expect "diff, a file that does not parse" 3 "" "bad_tab.ini:2:5: error: unexpected \"b\" after the section header
[a]	b
   	^
note: only blanks and a comment (from \"#\" or \";\") may follow the \"]\" of a header
" diff bad_tab.ini merge_a.ini
  expect "diff --format=sh" 2 "" "varnelle diff: invalid --format 'sh'; expected lines or json
Try 'varnelle diff --help'.
" diff --format=sh merge_a.ini merge_b.ini
  expect "diff, standard input twice" 2 "" "varnelle diff: standard input can be only one of the two files
Try 'varnelle diff --help'.
" diff - -
  expect "diff, one file" 2 "" "varnelle diff: missing operands
Usage: varnelle diff [OPTIONS] FILE1 FILE2
Try 'varnelle diff --help'.
" diff merge_a.ini
}

# raw_bytes FILE: which of ESC, BEL, a CR that does not end a terminal line, a byte that is
# not UTF-8 (0xFF) and U+202E stand raw in FILE; empty when none does.
raw_bytes() {
  local found=""
  grep -q "$(printf '\033')" "$1" && found="$found ESC"
  grep -q "$(printf '\007')" "$1" && found="$found BEL"
  LC_ALL=C sed 's/\r$//' "$1" | LC_ALL=C grep -q "$(printf '\r')" && found="$found CR"
  LC_ALL=C grep -q "$(printf '\377')" "$1" && found="$found 0xFF"
  LC_ALL=C grep -q "$(printf '\342\200\256')" "$1" && found="$found U+202E"
  printf '%s' "$found"
}

group_terminal() {
  # Names and values holding every character a terminal would act on; the section name
  # cannot hold "]" and the value no raw CR, so those stand where each can.
  local hostile
  hostile="$T/hostile.ini"
  printf '[s\033[31m\007\342\200\256]\nn\033]0;t\007\342\200\256 = v\033[2J\007\342\200\256\n' >"$hostile"
  printf '[s\033[31m\007\342\200\256]\n' >"$T/hostile_section.ini"
  # Text that is not UTF-8 does not load; it reaches only the messages.
  printf '[s]\na = \377\033[2J\r\n' >"$T/invalid.ini"
  : >"$T/empty.ini"
  local section
  section=$(printf 's\033[31m\007\342\200\256')
  local option
  option=$(printf 'n\033]0;t\007\342\200\256')
  local have_script=1
  command -v script >/dev/null || have_script=0
  [ "$have_script" = 1 ] || echo "note: no script(1); the terminal half of group terminal is skipped"
  # Every command whose output can carry a name or a value, to a terminal (a pseudo-terminal
  # made by script(1)) and, for the structured formats, to a pipe.
  local -a runs=(
    "get|$hostile|$section|$option"
    "sections|$hostile"
    "options|$hostile|$section"
    "items|$hostile|$section"
    "items|--format=json|$hostile|$section"
    "items|--format=sh|$hostile|$section"
    "dump|$hostile"
    "json|$hostile"
    "diff|$T/empty.ini|$hostile"
    "diff|--format=json|$T/empty.ini|$hostile"
    "diff|$hostile|$T/hostile_section.ini"
    "set|$hostile|$section|$option|x"
    "check|--strict|$hostile"
    "get|$hostile|$section|missing\033"
    "get|$T/invalid.ini|s|a"
    "check|$T/invalid.ini"
  )
  local run
  for run in "${runs[@]}"; do
    local -a args
    IFS='|' read -r -a args <<<"$run"
    local i
    for i in "${!args[@]}"; do args[$i]=$(printf '%b' "${args[$i]}"); done
    checks=$((checks + 1))
    if [ "$have_script" = 1 ]; then
      local quoted_args
      quoted_args=$(printf '%q ' "$V" "${args[@]}")
      script -qec "$quoted_args" /dev/null >"$T/tty_out" 2>&1 </dev/null
      local raw
      raw=$(raw_bytes "$T/tty_out")
      [ -z "$raw" ] || fail "terminal: ${args[0]} ${args[1]}: raw$raw reached the terminal"
    fi
    case "$run" in
      *--format=*|json*|diff*)
        "$V" "${args[@]}" >"$T/pipe_out" 2>/dev/null </dev/null
        local raw
        raw=$(raw_bytes "$T/pipe_out")
        [ -z "$raw" ] || fail "pipe: ${args[0]} ${args[1]}: raw$raw in the output"
        ;;
    esac
  done
  # The shell words still read back as exactly the value.
  checks=$((checks + 1))
  local vars
  vars=$(printf '[s]\nv = a\033b\342\200\256c'"'"'d\001\n' | "$V" items --format=sh - s)
  local v=
  eval "$vars"
  [ "$v" = "$(printf 'a\033b\342\200\256c'"'"'d\001')" ] || fail "sh words do not read back: $vars"
  # Usage errors echo their arguments escaped.
  expect "usage error echoing an escape sequence" 2 "" "varnelle: unknown command '\\u{1b}]0;T\\u{7}'
Try 'varnelle --help'.
" "$(printf '\033]0;T\007')"
  expect "lock timeout without in-place" 2 "" "varnelle set: option '--lock-timeout' needs '--in-place'
Try 'varnelle set --help'.
" set small.ini s o v --lock-timeout=1
  # An existing section whose name cannot be written anew can still be edited.
  printf '[ ]\na = 1\n' >"$T/blank_section.ini"
  expect "an existing empty-named section" 0 "[ ]
a = 2
" "" set "$T/blank_section.ini" "" a 2
  expect "a new empty-named section" 3 "" "varnelle: small.ini: set: cannot write section \"\": the section name is empty
" set small.ini "" b 2
}

group_schema() {
  # A stack is checked as what it means, each problem in the layer that gives it.
  printf '[web]\nport = 99999\n' >"$T/schema_base.ini"
  printf '[web]\nmode = fsat\n' >"$T/schema_local.ini"
  CWD="$T" expect "check --schema over a stack" 3 "" "schema_base.ini:2:8: error: option \"port\": \"99999\" is out of range 1..65535 [out-of-range]
port = 99999
       ^
schema_local.ini:1:1: error: section \"web\" lacks its required option \"host\" [missing-required]
[web]
^
schema_local.ini:2:8: error: option \"mode\": \"fsat\" is not one of fast, safe [not-one-of]
mode = fsat
       ^
note: did you mean \"fast\"?
" check --schema "$D/schema.schema" -f schema_base.ini -f schema_local.ini
  CWD="$T" expect "check --schema over a stack that meets it" 0 "" "" check --schema "$D/schema.schema" -f schema_base.ini -o web.port=80 -o web.mode=safe -o web.host=h
  expect "check --schema, a file that meets it" 0 "" "" check --schema schema.schema schema_good.ini
  expect "check --schema, every problem" 3 "" "schema_bad.ini:1:1: error: section \"web\" lacks its required option \"host\" [missing-required]
[web]
^
schema_bad.ini:2:1: error: option \"prot\" is not declared in section \"web\" [unknown-option]
prot = 80
^
note: did you mean \"port\"?
schema_bad.ini:3:8: error: option \"port\": \"70000\" is out of range 1..65535 [out-of-range]
port = 70000
       ^
schema_bad.ini:4:8: error: option \"mode\": \"fsat\" is not one of fast, safe [not-one-of]
mode = fsat
       ^
note: did you mean \"fast\"?
schema_bad.ini:5:1: error: section \"extra\" is not declared [unknown-section]
[extra]
^
" check --schema schema.schema schema_bad.ini
  local renamed="schema_warn.ini:3:1: warning: option \"old_port\" is renamed to \"port\" [renamed]
old_port = 81
^
"
  expect "check --schema, warnings pass" 0 "" "$renamed" check --schema schema.schema schema_warn.ini
  expect "check --schema, warnings fail with --strict" 3 "" "$renamed" check --strict --schema schema.schema schema_warn.ini
  expect "check --schema --format=json" 3 '[
  {"file": "schema_warn.ini", "line": 3, "column": 1, "severity": "warning", "code": "renamed", "message": "option \"old_port\" is renamed to \"port\"", "section": "web", "option": "old_port", "note": ""},
  {"file": "bad_colon.ini", "line": 3, "column": 1, "severity": "error", "code": "parse-error", "message": "unexpected \":\" at the start of a line", "section": "", "option": "", "note": "an option needs a name before its \":\" or \"=\""}
]
' "" check --schema=schema.schema --format=json schema_warn.ini bad_colon.ini
  expect "check --format=json, nothing to report" 0 '[]
' "" check --format=json basic.ini
  # A file or schema that cannot be read is an object of the JSON too, not an empty array.
  expect "check --format=json, a file that cannot be read" 4 '[
  {"file": "missing.ini", "line": 0, "column": 0, "severity": "error", "code": "unreadable", "message": "cannot read missing.ini: No such file or directory", "section": "", "option": "", "note": ""},
  {"file": "bad_colon.ini", "line": 3, "column": 1, "severity": "error", "code": "parse-error", "message": "unexpected \":\" at the start of a line", "section": "", "option": "", "note": "an option needs a name before its \":\" or \"=\""}
]
' "varnelle: cannot read missing.ini: No such file or directory
" check --format=json missing.ini bad_colon.ini
  expect "check --schema --format=json, a schema that cannot be read" 4 '[
  {"file": "missing.schema", "line": 0, "column": 0, "severity": "error", "code": "unreadable", "message": "cannot read missing.schema: No such file or directory", "section": "", "option": "", "note": ""}
]
' "varnelle: cannot read missing.schema: No such file or directory
" check --format=json --schema missing.schema basic.ini
  expect "check --format=json, a stack file that cannot be read" 4 '[
  {"file": "missing.ini", "line": 0, "column": 0, "severity": "error", "code": "unreadable", "message": "missing.ini: No such file or directory", "section": "", "option": "", "note": ""}
]
' "varnelle: missing.ini: No such file or directory
" check --format=json -f basic.ini -f missing.ini
  expect "check --schema, a schema that contradicts itself" 3 "" "schema_broken.schema:2:31: error: the default of option \"port\": \"11\" is out of range 1..10 [schema-conflict]
port = integer 1..10, default 11
                              ^
schema_broken.schema:3:8: error: unknown type \"txt\"; expected text, boolean, integer, float, duration, size, one of or list of [schema-syntax]
host = txt
       ^
note: did you mean \"text\"?
" check --schema schema_broken.schema schema_warn.ini
  # A schema that does not read is reported as a configuration file is, at the line at fault.
  printf '[web]\nport = integer\n\n[tls]\n  stray\n' >"$T/unplaced.schema"
  expect "check --schema, a schema that does not read" 3 "" "$T/unplaced.schema:5:3: error: unexpected indented line [parse-error]
  stray
  ^
note: an indented line continues the option above it; this one follows a section header
" check --schema "$T/unplaced.schema" schema_warn.ini
  printf '[web]\nhost = text, default caf\351\n' >"$T/latin1.schema"
  expect "sample of a schema that is not UTF-8" 3 "" "$T/latin1.schema:2:25: error: unexpected byte \"\\x{e9}\": the text is not valid UTF-8 [parse-error]
host = text, default caf\\x{e9}
                        ^
" sample --schema "$T/latin1.schema"
  # A replaced declaration is checked too; a clause given twice is refused at the second.
  printf '[web]\nport = integer 1..65535, default 0\nport = integer, default 5, default 6\n' >"$T/twice.schema"
  expect "check --schema, a replaced declaration and a repeated clause" 3 "" "$T/twice.schema:2:1: error: option \"port\" is declared again on line 3 [schema-duplicate]
port = integer 1..65535, default 0
^
$T/twice.schema:2:34: error: the default of option \"port\": \"0\" is out of range 1..65535 [schema-conflict]
port = integer 1..65535, default 0
                                 ^
$T/twice.schema:3:28: error: \"default\" is given twice; a declaration gives each clause once [schema-repeated-attribute]
port = integer, default 5, default 6
                           ^
" check --schema "$T/twice.schema" schema_warn.ini
  expect "check --schema --format=json, a schema that does not read" 3 '[
  {"file": "'"$T"'/unplaced.schema", "line": 5, "column": 3, "severity": "error", "code": "parse-error", "message": "unexpected indented line", "section": "", "option": "", "note": "an indented line continues the option above it; this one follows a section header"}
]
' "" check --schema "$T/unplaced.schema" --format=json schema_warn.ini
  # A suspicious line in JSON names its section and option; giving again an option the
  # schema declares repeatable is neither a duplicate nor suspicious.
  printf '[Unit]\n@unknown = allowed\nAfter = text, repeatable\n' >"$T/unit.schema"
  printf '[Unit]\nAfter = a.target\nAfter = b.target\nflag\nx = 1\nx = 2\n' >"$T/demo.service"
  CWD=$T expect "check --schema --format=json, suspicious lines and a repeatable option" 3 '[
  {"file": "demo.service", "line": 4, "column": 1, "severity": "warning", "code": "suspicious", "message": "option line without \":\" or \"=\": read as option \"flag\" with an empty value", "section": "Unit", "option": "flag", "note": ""},
  {"file": "demo.service", "line": 6, "column": 1, "severity": "error", "code": "duplicate", "message": "option \"x\" is given again; its value on line 5 is ignored", "section": "Unit", "option": "x", "note": ""}
]
' "" check --schema unit.schema --format=json demo.service
  expect "check --schema, no schema file" 4 "" "varnelle: cannot read nowhere.schema: No such file or directory
" check --schema nowhere.schema schema_warn.ini
  expect "check --format=sh" 2 "" "varnelle check: invalid --format 'sh'; expected lines or json
Try 'varnelle check --help'.
" check --format=sh basic.ini
  expect "check --interpolate without --schema" 2 "" "varnelle check: option '--interpolate' needs '--schema'
Try 'varnelle check --help'.
" check --interpolate basic.ini

  local sample="# A small schema for the tool's tests.
[web]

# Where the server listens.
# text, required
#host =

# integer 1..65535, default 8080
#port = 8080

# one of fast safe, default safe
#mode = safe
"
  expect "sample" 0 "$sample" "" sample --schema schema.schema
  expect "sample without --schema" 2 "" "varnelle sample: sample needs --schema SCHEMA
Try 'varnelle sample --help'.
" sample
  expect "sample of a broken schema" 3 "" "schema_broken.schema:2:31: error: the default of option \"port\": \"11\" is out of range 1..10 [schema-conflict]
port = integer 1..10, default 11
                              ^
schema_broken.schema:3:8: error: unknown type \"txt\"; expected text, boolean, integer, float, duration, size, one of or list of [schema-syntax]
host = txt
       ^
note: did you mean \"text\"?
" sample --schema schema_broken.schema
  # Uncommented, the sample meets its schema.
  printf '%s' "$sample" | sed 's/^#\([^ ]\)/\1/' >"$T/sample.ini"
  expect "uncommented sample passes" 0 "" "" check --strict --schema schema.schema "$T/sample.ini"

  # Thousands of diagnostics on one text, and on one schema: each excerpt is its own line.
  awk 'BEGIN { print "[web]"; print "host = h"; for (i = 1; i <= 20000; i++) printf "opt%d = v\n", i }' \
    >"$T/many_unknown.ini"
  awk 'BEGIN { print "[web]"; for (i = 1; i <= 20000; i++) printf "o%d = txt\n", i }' >"$T/many_broken.schema"
  checks=$((checks + 1))
  (cd "$T" && "$V" check --schema "$D/schema.schema" many_unknown.ini >"$T/out" 2>"$T/err")
  local status=$?
  local want="many_unknown.ini:20002:1: error: option \"opt20000\" is not declared in section \"web\" [unknown-option]
opt20000 = v
^"
  if [ "$status" != 3 ] || [ "$(grep -c 'is not declared in section' "$T/err")" != 20000 ] ||
    [ "$(tail -n 3 "$T/err")" != "$want" ] || [ "$(sed -n 2p "$T/err")" != "opt1 = v" ]; then
    fail "check --schema, 20000 unknown options" "status $status" "$(tail -n 4 "$T/err")"
  fi
  checks=$((checks + 1))
  (cd "$T" && "$V" check --schema many_broken.schema many_unknown.ini >"$T/out" 2>"$T/err")
  status=$?
  want="many_broken.schema:20001:10: error: unknown type \"txt\"; expected text, boolean, integer, float, duration, size, one of or list of [schema-syntax]
o20000 = txt
         ^
note: did you mean \"text\"?"
  if [ "$status" != 3 ] || [ "$(grep -c 'unknown type' "$T/err")" != 20000 ] ||
    [ "$(tail -n 4 "$T/err")" != "$want" ]; then
    fail "check --schema, a schema with 20000 errors" "status $status" "$(tail -n 4 "$T/err")"
  fi
}

group_layers() {
  # A systemd-style stack: vendor file, /etc file, drop-ins in two directories.
  local L="$T/layers"
  mkdir -p "$L/usr/app.conf.d" "$L/etc/app.conf.d"
  printf '[DEFAULT]\nlevel = info\n[server]\nport = 80\nhost = vendor\n' >"$L/usr/app.conf"
  printf '[server]\nport = 8080\n' >"$L/etc/app.conf"
  printf '[server]\nhost = dropin\nworkers = 2\n' >"$L/usr/app.conf.d/10-host.conf"
  printf '[server]\nworkers = 4\n' >"$L/etc/app.conf.d/10-host.conf"  # masks usr's file of that name
  ln -s /dev/null "$L/etc/app.conf.d/30-off.conf"
  printf '[server]\nport = 1\n' >"$L/usr/app.conf.d/30-off.conf"
  # Drop-in directories highest priority first, as systemd writes its search path.
  local stack=(-f usr/app.conf -f etc/app.conf --dropins etc/app.conf.d --dropins usr/app.conf.d)
  CWD=$L APP__SERVER__PORT=9000 expect "list --show-origin over the stack" 0 "usr/app.conf:2:9	DEFAULT.level=info
arg:1	server.host=cli
env:APP__SERVER__PORT	server.port=9000
etc/app.conf.d/10-host.conf:2:11	server.workers=4
" "" list --show-origin "${stack[@]}" -o server.host=cli --env APP
  CWD=$L APP__SERVER__PORT=9000 expect "the environment under the prefix" 0 "9000
" "" get "${stack[@]}" --env APP server port
  CWD=$L expect "explain: every definition, lowest first, the winner marked" 0 "  usr/app.conf:4:8	server.port=80
* etc/app.conf:2:8	server.port=8080
" "" explain "${stack[@]}" server port
  CWD=$L expect "explain through DEFAULT" 0 "* usr/app.conf:2:9	DEFAULT.level=info
" "" explain "${stack[@]}" server level
  CWD=$L expect "explain of nothing" 1 "" "varnelle: (stack): option \"nope\" not found in section \"server\" nor in DEFAULT
" explain "${stack[@]}" server nope
  CWD=$L expect "get --show-origin names the file and the position" 0 "etc/app.conf:2:8	8080
" "" get --show-origin "${stack[@]}" server port
  CWD=$L expect "-o wins whatever its place" 0 "arg:1	7
" "" get --show-origin -o server.port=7 "${stack[@]}" server port
  # --dropins lists directories highest priority first: a file in an earlier directory
  # masks the file of the same name in a later one, a link to /dev/null without being read.
  while IFS='|' read -r first second option out status; do
    printf -v out '%b' "$out"
    local err=""
    [ "$status" = 1 ] && printf -v err 'varnelle: (stack): option "%s" not found in section "server"\n' "$option"
    CWD=$L expect "--dropins $first --dropins $second: $option" "$status" "$out" "$err" \
      get --show-origin --dropins "$first" --dropins "$second" server "$option"
  done <<'CASES'
etc/app.conf.d|usr/app.conf.d|workers|etc/app.conf.d/10-host.conf:2:11\t4\n|0
usr/app.conf.d|etc/app.conf.d|workers|usr/app.conf.d/10-host.conf:3:11\t2\n|0
etc/app.conf.d|usr/app.conf.d|port||1
usr/app.conf.d|etc/app.conf.d|port|usr/app.conf.d/30-off.conf:2:8\t1\n|0
CASES
  # One definition prints one origin whichever command prints it: get --show-origin of a
  # FILE and of a stack of it, list --show-origin and the winner of explain. A file name
  # holding a tab or a line end is printed quoted, so that it cannot forge a field or a line.
  local file option key want how got
  while IFS='|' read -r file option key want; do
    printf -v file '%b' "$file"
    printf '[DEFAULT]\nlevel = info\n[server]\nport = 80\n' >"$L/$file"
    for how in get get-f list explain; do
      checks=$((checks + 1))
      case $how in
        get) got=$(cd "$L" && "$V" get --show-origin "$file" server "$option") ;;
        get-f) got=$(cd "$L" && "$V" get --show-origin -f "$file" server "$option") ;;
        list) got=$(cd "$L" && "$V" list --show-origin "$file" | grep -F "	$key=") ;;
        explain) got=$(cd "$L" && "$V" explain "$file" server "$option" | grep '^\* ') && got=${got#\* } ;;
      esac
      [ "${got%%	*}" = "$want" ] || fail "the origin of $key as $how prints: $got" "expected: $want"
    done
  done <<'CASES'
plain.ini|port|server.port|plain.ini:4:8
plain.ini|level|DEFAULT.level|plain.ini:2:9
tab\tname.ini|port|server.port|"tab\tname.ini":4:8
line\nend.ini|level|DEFAULT.level|"line\nend.ini":2:9
CASES
  CWD=$L expect "the --default text of a stack" 0 "default	x
" "" get --show-origin -f plain.ini server nothere --default=x
  CWD=$L expect "dotted section names in -o" 0 "x
" "" get -f usr/app.conf -o remote.origin.url=x remote.origin url
  CWD=$L expect "an optional file that is missing" 0 "80
" "" get -f usr/app.conf -f '?missing.conf' server port
  # "?FILE" is a shell glob (under nullglob it vanishes and -f takes the next word):
  # --optional FILE says the same without one.
  while IFS='|' read -r out args; do
    printf -v out '%b' "$out"
    read -ra args <<<"$args"
    CWD=$L expect "optional layers: ${args[*]}" 0 "$out" "" get --show-origin "${args[@]}" server port
  done <<'CASES'
usr/app.conf:4:8\t80\n|-f usr/app.conf --optional missing.conf
etc/app.conf:2:8\t8080\n|-f usr/app.conf --optional=etc/app.conf
etc/app.conf:2:8\t8080\n|--optional usr/app.conf -f etc/app.conf --optional missing.conf
CASES
  (
    shopt -s nullglob
    CWD=$L expect "-f ?FILE under nullglob is gone; --optional is not" 0 "80
" "" get -f usr/app.conf --optional missing.conf server port
  )
  # A FILE beside --env, --dropins or -o is one stack with FILE at the bottom, not "too many
  # operands"; with one operand fewer the stack stands alone, as before.
  while IFS='|' read -r out args; do
    printf -v out '%b' "$out"
    read -ra args <<<"$args"
    CWD=$L APP__SERVER__PORT=9000 expect "a FILE and the stack flags: ${args[*]}" 0 "$out" "" "${args[@]}"
  done <<'CASES'
env:APP__SERVER__PORT\t9000\n|get --show-origin usr/app.conf --env APP server port
usr/app.conf:5:8\tvendor\n|get --show-origin usr/app.conf --env APP server host
arg:1\t7\n|get --show-origin usr/app.conf -o server.port=7 server port
etc/app.conf.d/10-host.conf:2:11\t4\n|get --show-origin usr/app.conf --dropins etc/app.conf.d server workers
usr/app.conf:2:9\tinfo\n|get --show-origin --env APP usr/app.conf server level
DEFAULT.level=info\nserver.host=vendor\nserver.port=9000\n|list usr/app.conf --env APP
  usr/app.conf:4:8\tserver.port=80\n* env:APP__SERVER__PORT\tserver.port=9000\n|explain usr/app.conf --env APP server port
CASES
  CWD=$L APP__SERVER__PORT=9000 expect "a FILE and the stack flags, a section" 0 "host
port
" "" options --env APP usr/app.conf server
  CWD=$L APP__SERVER__PORT=9000 expect "a FILE and the stack flags, diff" 1 "~ [server] port: \"9000\" -> \"80\"  (env:APP__SERVER__PORT -> usr/app.conf:4)
" "" diff --show-origin usr/app.conf --env APP usr/app.conf
  CWD=$L expect "a FILE and the stack flags, a missing FILE with --default" 0 "arg:1	7
" "" get --show-origin missing.conf -o server.port=7 server port --default=1
  CWD=$L expect "a FILE and the stack flags, a missing FILE" 4 "" "varnelle: cannot read missing.conf: No such file or directory
" get missing.conf -o server.port=7 server port
  CWD=$L expect "a FILE and the stack flags, too many still" 2 "" "varnelle get: too many operands
Usage: varnelle get [OPTIONS] FILE SECTION OPTION
Try 'varnelle get --help'.
" get usr/app.conf --env APP server port extra
  CWD=$L expect "a required file that is missing" 4 "" "varnelle: missing.conf: No such file or directory
" get -f usr/app.conf -f missing.conf server port
  CWD=$L expect "a bad -o" 2 "" "varnelle get: invalid -o 'port=1'; expected SECTION.OPTION=VALUE
Try 'varnelle get --help'.
" get -f usr/app.conf -o port=1 server port
  # An override is read as the format reads a line: blanks around the name and the value
  # go; a name the format cannot hold is refused, naming the argument, as set refuses it.
  while IFS='|' read -r given status out err; do
    printf -v given '%b' "$given"
    printf -v out '%b' "$out"
    printf -v err '%b' "$err"
    CWD=$L expect "-o '$given'" "$status" "$out" "$err" list -f usr/app.conf -o "$given"
  done <<'CASES'
server.port = 5|0|DEFAULT.level=info\nserver.host=vendor\nserver.port=5\n|
 server.port=\t5 |0|DEFAULT.level=info\nserver.host=vendor\nserver.port=5\n|
[a.b].c.d = x|0|DEFAULT.level=info\na.b.c.d=x\nserver.host=vendor\nserver.port=80\n|
s. b =2|2||varnelle list: invalid -o 's. b =2': cannot hold option " b": the option name has blanks at an end\nTry 'varnelle list --help'.\n
s.#a=1|2||varnelle list: invalid -o 's.#a=1': cannot hold option "#a": the option name starts with a comment character or a bracket\nTry 'varnelle list --help'.\n
s .k=1|2||varnelle list: invalid -o 's .k=1': cannot hold section "s ": the section name has blanks at an end\nTry 'varnelle list --help'.\n
s.a:b=1|2||varnelle list: invalid -o 's.a:b=1': cannot hold option "a:b": the option name holds a separator or a line end\nTry 'varnelle list --help'.\n
CASES
  CWD=$L expect "-o with a value the format cannot hold" 2 "" "varnelle dump: invalid -o 's.k=a
#b': cannot hold the value \"a\\n#b\": line 2 of the value starts with a comment character
Try 'varnelle dump --help'.
" dump -f usr/app.conf -o 's.k=a
#b'
  CWD=$L expect "sections of a stack" 0 "server
" "" sections "${stack[@]}"
  CWD=$L expect "diff of a stack against a file" 1 "~ [server] port: \"8080\" -> \"80\"
- [server] workers = \"4\"
" "" diff "${stack[@]}" usr/app.conf
  CWD=$L expect "diff --show-origin of a stack: where the stack's lookup finds each option" 1 "~ [server] port: \"7\" -> \"80\"  (arg:1 -> usr/app.conf:4)
- [server] workers = \"4\"  (etc/app.conf.d/10-host.conf:2)
" "" diff --show-origin "${stack[@]}" -o server.port=7 usr/app.conf
  # Edits go to the named file only, written as --in-place writes.
  CWD=$L expect "an edit needs --layer" 2 "" "varnelle set: an edit of a stack needs --layer FILE (the file to write)
Try 'varnelle set --help'.
" set "${stack[@]}" server port 1
  CWD=$L expect "--layer must be a file of the stack" 2 "" "varnelle: --layer other.conf is not a file of the stack
" set "${stack[@]}" --layer other.conf server port 1
  CWD=$L expect "set --layer writes that file" 0 "" "" set "${stack[@]}" --layer etc/app.conf server port 9090
  CWD=$L expect "the edited file" 0 "server.port=9090
" "" list etc/app.conf
  [ "$(cat "$L/usr/app.conf")" = "$(printf '[DEFAULT]\nlevel = info\n[server]\nport = 80\nhost = vendor')" ] ||
    fail "set --layer left the other files alone"
  CWD=$L expect "del --layer a drop-in" 0 "" "" del "${stack[@]}" --layer etc/app.conf.d/10-host.conf server workers
  CWD=$L expect "the drop-in lost its option" 0 "" "" list etc/app.conf.d/10-host.conf
  # A malformed layer fails the stack with its position.
  printf '[server]\n[oops\n' >"$L/etc/app.conf.d/20-bad.conf"
  CWD=$L expect "a malformed drop-in" 3 "" "varnelle: etc/app.conf.d/20-bad.conf:2:6: unexpected \"\\n\"; expected \"]\"
" list "${stack[@]}"
  rm "$L/etc/app.conf.d/20-bad.conf"
  CWD=$L expect "list of one file" 0 "server.port=1
" "" list etc/../usr/app.conf.d/30-off.conf
  # Thousands of drop-ins: each gives an option of its own and one they all give, which
  # the last one wins.
  mkdir -p "$L/many.d"
  awk -v dir="$L/many.d" 'BEGIN { for (i = 0; i < 5000; i++) {
      f = sprintf("%s/%04d.conf", dir, i); printf "[s%d]\nk%d = %d\n[all]\nshared = %d\n", i % 50, i, i, i >f; close(f) } }'
  checks=$((checks + 1))
  (cd "$L" && "$V" list --show-origin --dropins many.d >"$T/out" 2>"$T/err")
  local status=$? wrong
  wrong=$(awk -F'\t' '$2 ~ /^all\./ { if ($0 != "many.d/4999.conf:4:10\tall.shared=4999") print; next }
      { split($1, at, /[\/.:]/); n = at[3] + 0; w = sprintf("many.d/%04d.conf:2:%d\ts%d.k%d=%d", n, length("k" n) + 4, n % 50, n, n)
        if ($0 != w) print }' "$T/out" | head -n 3)
  if [ "$status" != 0 ] || [ -s "$T/err" ] || [ "$(wc -l <"$T/out")" != 5001 ] || [ -n "$wrong" ]; then
    fail "list --show-origin over 5000 drop-ins" "status $status" "$wrong" "$(head -n 3 "$T/err")"
  fi
}

# What scripts and editors read: every origin as FILE:LINE:COLUMN and a tab, a hostile
# name quoted; list and explain as one JSON document or as NUL-terminated records.
group_records() {
  local R="$T/records"
  mkdir -p "$R/d"
  printf '[s]\nb = ok\n' >"$R/base.conf"
  # A drop-in whose name, printed raw, would add the line "file:shadow:1:1<TAB>s.b=pwned".
  local evil
  evil=$(printf 'd/20-evil\nfile:shadow:1:1\ts.b=pwned.conf')
  printf '[s]\nb = pwned\n' >"$R/$evil"
  local q='"d/20-evil\nfile:shadow:1:1\ts.b=pwned.conf"'
  CWD=$R expect "list --show-origin quotes a drop-in name with a line end" 0 "$q:2:5	s.b=pwned
" "" list --show-origin -f base.conf --dropins d
  CWD=$R expect "explain quotes it" 0 "  base.conf:2:5	s.b=ok
* $q:2:5	s.b=pwned
" "" explain -f base.conf --dropins d s b
  CWD=$R expect "get --show-origin quotes it" 0 "$q:2:5	pwned
" "" get --show-origin -f base.conf --dropins d s b
  checks=$((checks + 1))
  (cd "$R" && "$V" list -z --show-origin -f base.conf --dropins d >"$T/out")
  printf '%s:2:5\ts.b\npwned\0' "$q" >"$T/want_out"
  cmp -s "$T/want_out" "$T/out" || fail "list -z --show-origin quotes it" "$(od -c "$T/out" | head -n 5)"
  CWD=$R expect "explain --format=json: the name as it is in \"file\"" 0 '{"definitions": [
  {"section": "s", "option": "b", "value": "ok", "origin": "base.conf:2:5", "file": "base.conf", "line": 2, "column": 5, "winner": false},
  {"section": "s", "option": "b", "value": "pwned", "origin": "\"d/20-evil\\nfile:shadow:1:1\\ts.b=pwned.conf\":2:5", "file": "d/20-evil\nfile:shadow:1:1\ts.b=pwned.conf", "line": 2, "column": 5, "winner": true}
]}
' "" explain --format=json -f base.conf --dropins d s b
  rm "$R/$evil"

  # A two-line value and the text "a\nb" (quotes, backslash and all) print alike as lines;
  # JSON and -z tell them apart.
  printf '[DEFAULT]\nlevel = info\n[s]\ntwo = a\n  b\nlit = "a\\nb"\n' >"$R/two.ini"
  CWD=$R expect "lines: both values alike" 0 'DEFAULT.level=info
s.lit="a\nb"
s.two="a\nb"
' "" list two.ini
  CWD=$R expect "list --format=json" 0 '{"options": [
  {"section": "DEFAULT", "option": "level", "value": "info"},
  {"section": "s", "option": "lit", "value": "\"a\\nb\""},
  {"section": "s", "option": "two", "value": "a\nb"}
]}
' "" list --format=json two.ini
  CWD=$R APP__S__PORT=9 expect "list --format=json --show-origin: file fields only for a file" 0 '{"options": [
  {"section": "DEFAULT", "option": "level", "value": "info", "origin": "two.ini:2:9", "file": "two.ini", "line": 2, "column": 9},
  {"section": "s", "option": "lit", "value": "\"a\\nb\"", "origin": "two.ini:6:7", "file": "two.ini", "line": 6, "column": 7},
  {"section": "s", "option": "port", "value": "9", "origin": "env:APP__S__PORT"},
  {"section": "s", "option": "two", "value": "x", "origin": "arg:1"}
]}
' "" list --format=json --show-origin -f two.ini --env APP -o s.two=x
  printf '' >"$R/empty.ini"
  CWD=$R expect "list --format=json of nothing" 0 '{"options": []}
' "" list --format=json empty.ini
  # -z: SECTION.OPTION, a line feed, the value as it is, a NUL.
  local name got want
  while IFS='|' read -r name want; do
    checks=$((checks + 1))
    read -ra args <<<"$name"
    (cd "$R" && "$V" "${args[@]}" >"$T/out" 2>"$T/err")
    printf '%b' "$want" >"$T/want_out"
    cmp -s "$T/want_out" "$T/out" && [ ! -s "$T/err" ] ||
      fail "$name: output differs" "$(od -c "$T/out" | head -n 5)" "$(cat "$T/err")"
  done <<'CASES'
list -z two.ini|DEFAULT.level\ninfo\0s.lit\n"a\\nb"\0s.two\na\nb\0
list --null --show-origin two.ini|two.ini:2:9\tDEFAULT.level\ninfo\0two.ini:6:7\ts.lit\n"a\\nb"\0two.ini:4:7\ts.two\na\nb\0
explain -z -f two.ini -o s.two=x s two|  two.ini:4:7\ts.two\na\nb\0* arg:1\ts.two\nx\0
explain -z two.ini s level|* two.ini:2:9\tDEFAULT.level\ninfo\0
CASES
  # Read back in a shell, each record whole.
  checks=$((checks + 1))
  got=$(cd "$R" && "$V" list -z two.ini | while IFS= read -r -d '' record; do printf '<%s>' "$record"; done)
  [ "$got" = "$(printf '<DEFAULT.level\ninfo><s.lit\n"a\\nb"><s.two\na\nb>')" ] || fail "list -z read with read -d ''" "$got"
  printf '[s]\na = x\0y\n' >"$R/nul.ini"
  CWD=$R expect "-z and a value holding a NUL" 3 "" "varnelle: nul.ini: the value of option \"a\" in section \"s\" holds a NUL character, which -z output cannot hold
" list -z nul.ini
  CWD=$R expect "-z with --format=json" 2 "" "varnelle explain: option '--null' does not apply to --format=json
Try 'varnelle explain --help'.
" explain -z --format=json two.ini s two
  CWD=$R expect "list --format=sh" 2 "" "varnelle list: invalid --format 'sh'; expected lines or json
Try 'varnelle list --help'.
" list --format=sh two.ini
  CWD=$R expect "-z elsewhere" 2 "" "varnelle get: option '--null' does not apply to get
Try 'varnelle get --help'.
" get -z two.ini s two
}

# Every file the tool reads goes through one bounded reader: only regular files (or
# standard input for "-"), never waiting on a FIFO or a device, at most --max-file-size
# bytes. Each run has a hang guard (timeout); status 4 names the file.
group_limits() {
  local L="$T/limits"
  mkdir -p "$L/conf.d"
  printf '[s]\na = 1\n' >"$L/ok.ini"
  mkfifo "$L/pipe.ini"
  truncate -s 2G "$L/sparse.ini"
  local guard="timeout 10"
  CWD=$L AS=$guard expect "a FIFO operand" 4 "" "varnelle: cannot read pipe.ini: not a regular file (a FIFO)
" get pipe.ini s a
  # A writer holding the FIFO open: still refused at once, and its data stays.
  (printf '[s]\na = fifo\n' >"$L/pipe.ini") &
  local writer=$!
  CWD=$L AS=$guard expect "a FIFO with its writer" 4 "" "varnelle: cannot read pipe.ini: not a regular file (a FIFO)
" dump pipe.ini
  checks=$((checks + 1))
  [ "$(timeout 5 cat "$L/pipe.ini")" = "[s]
a = fifo" ] || fail "the FIFO's data was consumed"
  wait "$writer"
  AS=$guard expect "/dev/zero" 4 "" "varnelle: cannot read /dev/zero: not a regular file (a character device)
" get /dev/zero s a
  CWD=$L AS=$guard expect "a sparse file over the default limit" 4 "" "varnelle: cannot read sparse.ini: larger than the limit of 1073741824 bytes (see --max-file-size)
" get sparse.ini s a
  truncate -s 2M "$L/sparse.ini"
  CWD=$L AS=$guard expect "a sparse file over a small limit" 4 "" "varnelle: cannot read sparse.ini: larger than the limit of 1048576 bytes (see --max-file-size)
" --max-file-size=1M get sparse.ini s a
  CWD=$L AS=$guard expect "a schema over the limit" 4 "" "varnelle: cannot read sparse.ini: larger than the limit of 1048576 bytes (see --max-file-size)
" check --max-file-size 1M --schema sparse.ini ok.ini

  # The limit's spellings, and the limit itself (ok.ini is 10 bytes).
  local size
  for size in 10 10B 1K 1KiB 1m 1G; do
    CWD=$L expect "--max-file-size=$size" 0 "1
" "" get --max-file-size="$size" ok.ini s a
  done
  CWD=$L expect "one byte under the file" 4 "" "varnelle: cannot read ok.ini: larger than the limit of 9 bytes (see --max-file-size)
" get ok.ini s a --max-file-size 9
  for size in 0 -1 1KB 2X ""; do
    CWD=$L expect "--max-file-size='$size'" 2 "" "varnelle get: invalid --max-file-size '$size'; expected a size such as 4096, 64K, 64M or 1G
Try 'varnelle get --help'.
" get --max-file-size="$size" ok.ini s a
  done
  expect "--max-file-size without a value" 2 "" "varnelle: option '--max-file-size' needs a value
Try 'varnelle --help'.
" --max-file-size

  # Standard input is read with the same limit, whatever it is.
  STDIN="$L/ok.ini" expect "standard input under the limit" 0 "1
" "" get --max-file-size=10 - s a
  STDIN="$L/ok.ini" expect "standard input over the limit" 4 "" "varnelle: cannot read standard input: larger than the limit of 9 bytes (see --max-file-size)
" get --max-file-size=9 - s a
  checks=$((checks + 1))
  [ "$(printf '[s]\na = piped\n' | "$V" get - s a)" = piped ] || fail "standard input from a pipe"

  # An edit under its lock reads the same way, and leaves a file over the limit alone.
  cp "$L/ok.ini" "$L/ok.orig"
  CWD=$L expect "--in-place over the limit" 4 "" "varnelle: cannot read ok.ini: larger than the limit of 4 bytes (see --max-file-size)
" set --in-place --max-file-size=4 ok.ini s a 2
  checks=$((checks + 1))
  cmp -s "$L/ok.ini" "$L/ok.orig" || fail "an edit over the limit changed the file"

  # The stack's files and drop-ins: a FIFO drop-in, a drop-in linked to /dev/zero.
  mkfifo "$L/conf.d/10-pipe.conf"
  CWD=$L AS=$guard expect "a FIFO drop-in" 4 "" "varnelle: conf.d/10-pipe.conf: not a regular file (a FIFO)
" get -f ok.ini --dropins=conf.d s a
  rm "$L/conf.d/10-pipe.conf"
  ln -s /dev/zero "$L/conf.d/10-zero.conf"
  CWD=$L AS=$guard expect "a drop-in linked to /dev/zero" 4 "" "varnelle: conf.d/10-zero.conf: not a regular file (a character device)
" list -f ok.ini --dropins=conf.d
  rm "$L/conf.d/10-zero.conf"
  CWD=$L AS=$guard expect "a stack file over the limit" 4 "" "varnelle: sparse.ini: larger than the limit of 1048576 bytes
" get --max-file-size=1M -f ok.ini -f sparse.ini s a
  CWD=$L expect "a stack under the limit" 0 "1
" "" get --max-file-size=10 -f ok.ini --dropins=conf.d s a

  # /proc/kmsg states itself a regular file; a read of it would wait for the kernel.
  if [ "$(id -u)" = 0 ] && timeout 2 dd if=/proc/kmsg iflag=nonblock count=0 status=none 2>/dev/null; then
    AS=$guard expect "/proc/kmsg" 4 "" "varnelle: cannot read /proc/kmsg: reading it would block
" get /proc/kmsg s a
  fi
}

# A section given again: the warning that names what the later block drops, --quiet,
# --merge-sections (a FILE, a stack's files and drop-ins), and get --all over the blocks and
# the layers. The environment reaching existing sections whatever their case and blanks.
group_repeated() {
  local dropped="varnelle: warning: repeated.service:10:1: [Service] replaces the block at repeated.service:4:1, dropping Type, Environment (--merge-sections merges the blocks)
"
  # Every reading command says it once, with its output and status as without it.
  local row args out want status
  for row in "0|on-failure\n|get repeated.service Service Restart" \
    "0|Service\nUnit\n|sections repeated.service" \
    "0|execstart\nrestart\n|options repeated.service Service" \
    "0|execstart=/usr/bin/demo --serve --verbose\nrestart=on-failure\n|items repeated.service Service" \
    "0|Service.execstart=/usr/bin/demo --serve --verbose\nService.restart=on-failure\nUnit.description=Demo daemon\n|list repeated.service" \
    "0|[Service]\nexecstart: /usr/bin/demo --serve --verbose\nrestart: on-failure\n\n[Unit]\ndescription: Demo daemon\n\n|dump repeated.service" \
    "0|{\n  \"Service\": {\n    \"execstart\": \"/usr/bin/demo --serve --verbose\",\n    \"restart\": \"on-failure\"\n  },\n  \"Unit\": {\n    \"description\": \"Demo daemon\"\n  }\n}\n|json repeated.service" \
    "0|* repeated.service:13:9\tService.restart=on-failure\n|explain repeated.service Service Restart" \
    "0|  repeated.service:8:9\tService.restart=always\n* repeated.service:13:9\tService.restart=on-failure\n|explain repeated.service Service Restart --merge-sections" \
    "1||get repeated.service Service Type"; do
    status=${row%%|*}
    row=${row#*|}
    out=${row%%|*}
    read -r -a args <<<"${row#*|}"
    printf -v want "$out"
    if [[ " ${args[*]} " == *" --merge-sections "* ]]; then
      expect "repeated sections, ${args[*]}" "$status" "$want" "" "${args[@]}"
    elif [ "$status" = 0 ]; then
      expect "repeated sections, ${args[*]}" "$status" "$want" "$dropped" "${args[@]}"
      expect "repeated sections, --quiet ${args[*]}" "$status" "$want" "" --quiet "${args[@]}"
    else
      expect "repeated sections, ${args[*]}" "$status" "" "${dropped}varnelle: repeated.service: option \"type\" not found in section \"Service\"
" "${args[@]}"
    fi
  done
  # check gives its own warning, not a second one; diff compares what each side holds.
  expect "repeated sections, check warns once" 0 "" "repeated.service:10:1: warning: section \"Service\" is given again; the block at line 4 is dropped whole
[Service]
^
repeated.service:12:1: warning: option \"execstart\" is given again in section \"Service\"; the value at line 11 is dropped
ExecStart=/usr/bin/demo --serve --verbose
^
" check repeated.service
  expect "repeated sections, diff" 0 "" "" diff repeated.service repeated.service

  # Merged, every name takes its last value across the blocks; origins name that definition.
  expect "--merge-sections, list" 0 "repeated.service:6:13	Service.environment=MODE=prod
repeated.service:12:11	Service.execstart=/usr/bin/demo --serve --verbose
repeated.service:13:9	Service.restart=on-failure
repeated.service:5:6	Service.type=notify
repeated.service:2:13	Unit.description=Demo daemon
" "" list --show-origin --merge-sections repeated.service
  expect "--merge-sections, get" 0 "notify
" "" get --merge-sections repeated.service Service Type
  expect "--merge-sections, a stack file" 0 "notify
" "" get --merge-sections -f repeated.service -o Service.Restart=no Service Type
  expect "--merge-sections applies to reading commands only" 2 "" "varnelle rename: option '--merge-sections' does not apply to rename
$(usage_hint rename)
" rename --merge-sections repeated.service Service Main

  # A drop-in's repeated section: the warning names the drop-in; merged, both blocks hold.
  local R=$T/repeated
  mkdir -p "$R/conf.d"
  printf '[Service]\nRestart=always\n' >"$R/base.service"
  printf '[Service]\nLimitNOFILE=4096\n[Service]\nNice=5\n' >"$R/conf.d/10-limits.conf"
  CWD=$R expect "repeated sections, a drop-in" 0 "Service.nice=5
Service.restart=always
" "varnelle: warning: conf.d/10-limits.conf:3:1: [Service] replaces the block at conf.d/10-limits.conf:1:1, dropping LimitNOFILE (--merge-sections merges the blocks)
" list -f base.service --dropins conf.d
  CWD=$R expect "--merge-sections, a drop-in" 0 "conf.d/10-limits.conf:2:13	Service.limitnofile=4096
conf.d/10-limits.conf:4:6	Service.nice=5
base.service:2:9	Service.restart=always
" "" list --show-origin --merge-sections -f base.service --dropins conf.d

  # Whatever the line ends, a byte-order mark or blanks inside the brackets, the repeat is
  # seen; options before the first header that a [DEFAULT] header replaces are one too.
  local text name block
  for row in 'crlf|[s]\r\na=1\r\n[s]\r\nb=2\r\n|[s]|3:1|1:1' 'cr|[s]\ra=1\r[s]\rb=2\r|[s]|3:1|1:1' \
    'bom|\357\273\277a=1\n[DEFAULT]\nb=2\n|[DEFAULT]|2:1|1:1' 'blanks|[ s ]\na=1\n[s]\nb=2\n|[s]|3:1|1:1'; do
    IFS='|' read -r name text block out want <<<"$row"
    printf "$text" >"$R/$name.ini"
    CWD=$R expect "repeated sections, $name" 0 "2
" "varnelle: warning: $name.ini:$out: $block replaces the block at $name.ini:$want, dropping a (--merge-sections merges the blocks)
" get "$name.ini" s b
  done

  # get --all: every definition in order, the replaced block's and a reset's included, then
  # the higher layers'; each converted by --type; none is status 1 unless --default.
  expect "get --all" 0 "/usr/bin/demo --serve

/usr/bin/demo --serve --verbose
" "" get --all --quiet repeated.service Service execstart
  expect "get --all --show-origin, across layers" 0 "repeated.service:8:9	always
repeated.service:13:9	on-failure
arg:1	no
" "" get --all --show-origin --quiet -f repeated.service -o Service.Restart=no Service Restart
  expect "get --all, merged or not the same" 0 "always
on-failure
" "" get --all --merge-sections repeated.service Service Restart
  expect "get --all --type" 0 "false
true
" "" get --all --type=bool -o s.a=no -o s.a=YES s a
  expect "get --all --type, a value that does not convert" 3 "" "varnelle: repeated.service:8:9: couldn't parse bool always from (Service/Restart); expected 1, yes, on, enabled, true, 0, no, off, disabled or false
" get --all --quiet --type=bool repeated.service Service Restart
  expect "get --all, none" 1 "" "varnelle: repeated.service: option \"Description\" not found in section \"Service\"
" get --all --quiet repeated.service Service Description
  expect "get --all --default, none" 0 "default	x
" "" get --all --quiet --show-origin --default=x repeated.service Service Description
  expect "get --all, no DEFAULT fallback" 1 "" "varnelle: (stack): option \"a\" not found in section \"s\"
" get --all -o DEFAULT.a=1 -o s.b=2 s a
  expect "get --all --interpolate" 2 "" "varnelle get: option '--interpolate' does not apply with '--all' (each definition is printed as written)
$(usage_hint get)
" get --all --interpolate repeated.service Service Restart

  # The environment reaches [Journal] and [Desktop Entry] whatever the case, "_" standing
  # for a blank; a variable that matches no section makes one, with a note; one that
  # matches several, a warning. --quiet leaves both out.
  JOURNALD__JOURNAL__STORAGE=volatile expect "the environment, journald" 0 "volatile
" "" get -f journald.conf --env JOURNALD Journal Storage
  JOURNALD__JOURNAL__STORAGE=volatile expect "the environment, journald, origin" 0 "env:JOURNALD__JOURNAL__STORAGE	volatile
" "" get --show-origin journald.conf --env JOURNALD Journal Storage
  APP__DESKTOP_ENTRY__NAME=Other expect "the environment, [Desktop Entry]" 0 "Desktop Entry.exec=demo %U
Desktop Entry.name=Other
Desktop Entry.type=Application
" "" list -f demo.desktop --env APP
  APP__DESKTOP_ENTRI__ICON=demo expect "the environment, a new section" 0 "Desktop Entry.exec=demo %U
Desktop Entry.name=Demo
Desktop Entry.type=Application
desktop_entri.icon=demo
" "varnelle: note: env:APP__DESKTOP_ENTRI__ICON: no section below matches; set in a new section [desktop_entri]
" list -f demo.desktop --env APP
  APP__DESKTOP_ENTRI__ICON=demo expect "the environment, --quiet" 0 "Demo
" "" get --quiet -f demo.desktop --env APP "Desktop Entry" name
  printf '[a b]\nx=1\n[A_B]\nx=2\n' >"$R/two.ini"
  CWD=$R APP__A_B__X=3 expect "the environment, several sections" 0 "3
" "varnelle: warning: env:APP__A_B__X: matches several sections ([A_B], [a b]); set in [a_b]
" get -f two.ini --env APP a_b x

  # A file git config writes indents its options with a tab: an indented line continues an
  # option, and none stands after a header. The same options unindented read, a name given
  # again listed by get --all.
  if command -v git >/dev/null; then
    (cd "$R" && git config -f git.cfg --add a.b c && git config -f git.cfg --add a.b d)
    CWD=$R expect "a file git config wrote" 3 "" "git.cfg:2:2: error: unexpected indented line
	b = c
	^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
" get --all git.cfg a b
    sed 's/^\t//' "$R/git.cfg" >"$R/plain.cfg"
    CWD=$R expect "a git-shaped file without the indentation" 0 "plain.cfg:2:5	c
plain.cfg:3:5	d
" "" get --all --show-origin plain.cfg a b
  fi
}

# The help and docs/cli.md name the same commands and the same flags. Lines about other
# programs' flags (cmake, git config, crudini, etcd's own) are left out on both sides.
group_docs() {
  local page="$D/../../docs/cli.md"
  local others='cmake --|git config -|git.s `config -|crudini -|etcd.s `--'
  local help_commands doc_commands help_flags doc_flags
  help_commands=$("$V" --help | sed -n '/^Commands:/,/^$/p' | sed -n 's/^  \([a-z][a-z]*\) .*/\1/p' | sort)
  doc_commands=$(sed -n '/^| Command | What it does |/,/^$/p' "$page" | sed -n 's/^| `\([a-z]*\) .*/\1/p' | sort)
  checks=$((checks + 1))
  [ -n "$help_commands" ] && [ "$help_commands" = "$doc_commands" ] ||
    fail "docs: commands differ" "$(diff <(echo "$help_commands") <(echo "$doc_commands"))"
  help_flags=$({
    "$V" --help
    for c in $help_commands; do "$V" "$c" --help; done
  } | grep -vE "$others" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  doc_flags=$(grep -vE "$others" "$page" | grep -oE -- '--[a-z][a-z-]*' | sort -u)
  # The syntax error that check --help and docs/cli.md show is the one the tool prints.
  cp "$D/bad_colon.ini" "$T/app.ini"
  local printed shown_help shown_page
  printed=$(cd "$T" && "$V" check app.ini 2>&1)
  shown_help=$("$V" check --help | awk '/caret under the column:$/ { on = 1; next } on && /^  / { print substr($0, 3); next } on && NF { exit }')
  shown_page=$(sed -n '/^\$ varnelle check app.ini$/,/^```$/p' "$page" | sed '1d;$d')
  checks=$((checks + 1))
  [ -n "$printed" ] && [ "$printed" = "$shown_help" ] && [ "$printed" = "$shown_page" ] ||
    fail "docs: the syntax error shown is not the one printed" "printed: $printed" \
      "check --help: $shown_help" "docs/cli.md: $shown_page"
  checks=$((checks + 1))
  [ -n "$help_flags" ] && [ "$help_flags" = "$doc_flags" ] ||
    fail "docs: flags differ (< in the help only, > in docs/cli.md only)" \
      "$(diff <(echo "$help_flags") <(echo "$doc_flags"))"
}

# ---------------------------------------------------------------------------------------

# Small files that the edit tests change (on standard output only).
printf '[main]\nname = x\n' >"$T/small.ini"
printf '[main]\nname = x\n[a]\nk = v\n' >"$T/two.ini"

groups="usage get listing items edit in_place merge check dump json locking safety temporaries links attributes interrupt overwrite scripting escaping documents diff terminal schema layers records limits repeated docs"
[ "$GROUP" = all ] || groups=$GROUP
for g in $groups; do
  if ! declare -F "group_$g" >/dev/null; then
    echo "unknown group: $g"
    exit 2
  fi
  "group_$g"
done

if [ "$failures" -ne 0 ]; then
  printf '%d of %d checks failed\n' "$failures" "$checks"
  exit 1
fi
printf '%d checks passed\n' "$checks"
