#!/usr/bin/env bash
# The commands that read only part of a FILE (get and explain read the asked section and
# DEFAULT; list writes each section as it reads it; check lints each block alone; set
# --in-place edits the asked section's block and splices the change into the old text)
# give exactly what reading the whole file gives: the same values, origins, warnings of
# repeated sections, and the same errors wherever in the file they stand.
#   streaming_test.sh BINARY
# SPDX-License-Identifier: MIT
set -u

V=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-streaming.XXXXXX")
trap 'rm -rf "$T"' EXIT
. "$(dirname "$0")/harness.sh"

# Files where reading one section could go wrong: options before the first header, a
# DEFAULT header after the section, repeated sections (the asked one or another),
# continuation lines, errors and bad UTF-8 after the asked section, CR LF and lone CR line
# ends, a byte-order mark, a header with blanks inside its brackets.
printf 'h = /x\n[t]\nx = 1\n  more\n[s]\na = 1\n  two\nr = %%(h)s/y\n[u]\nz = 3\n' >"$T/leading.ini"
printf '[s]\na = 1\n[t]\nx = 2\n[DEFAULT]\nb = 2\n' >"$T/after.ini"
printf '[t]\nx = 1\n[s]\na = 1\n[t]\ny = 2\n' >"$T/repeat.ini"
printf '[s]\na = 1\nb = 1\n[t]\nx = 1\n[s]\nb = 2\n' >"$T/repeat_s.ini"
printf '[s]\na = 1\n[t]\nx = 1\n[u]\n  bad\n' >"$T/late_error.ini"
printf '[s]\na = 1\n[t]\nx = \377\n' >"$T/late_utf8.ini"
printf '[t]\r\nx = 1\r\n[s]\ra = 1\r  two\r\n[u]\r\nz = 2' >"$T/crlf.ini"
printf '\357\273\277[t]\nx = 1\n[s]\na = 1\n' >"$T/bom.ini"
printf '[t]\nx = 1\n[s]\nn = abc\nr = %%(h)s/y\n[u]\nz = 1\n' >"$T/conv.ini"
printf '[t]\nx = 1\n[ s ]\nA = 1\n[u]\nz = 1\n' >"$T/spaced.ini"
printf 'a = 1\nb\n[s]\nx = 1\nx = 2\n  y = 3\nnosep\n[t]\nq=1\n  r: 2\n[u]\nq = 1\nq = 2\n' >"$T/warn.ini"
printf '\357\273\277a = 1\r\nb\r\n[s]\rx = 1\rx = 2\r\n  y = 3\r\n' >"$T/warn_cr.ini"

# get and explain of one FILE, each as the whole file reads (status, output, warnings, errors).
expect 'get' 0 '1
two
' '' 'get' 'leading.ini' 's' 'a'
expect 'fallback' 0 '/x
' '' 'get' 'leading.ini' 's' 'h'
expect 'interpolate' 0 '/x/y
' '' 'get' '--interpolate' 'leading.ini' 's' 'r'
expect 'missing' 1 '' 'varnelle: leading.ini: option "nosuch" not found in section "s"
' 'get' 'leading.ini' 's' 'nosuch'
expect 'no section' 1 '' 'varnelle: leading.ini: section "nosuch" not found
' 'get' 'leading.ini' 'nosuch' 'a'
expect 'other section' 0 '3
' '' 'get' 'leading.ini' 'u' 'z'
expect 'show origin' 0 'leading.ini:1:5	/x
' '' 'get' '--show-origin' 'leading.ini' 's' 'h'
expect 'explain' 0 '* leading.ini:1:5	DEFAULT.h=/x
' '' 'explain' 'leading.ini' 's' 'h'
expect 'default after' 0 '2
' '' 'get' 'after.ini' 's' 'b'
expect 'repeat elsewhere' 0 '1
' 'varnelle: warning: repeat.ini:5:1: [t] replaces the block at repeat.ini:1:1, dropping x (--merge-sections merges the blocks)
' 'get' 'repeat.ini' 's' 'a'
expect 'repeat asked' 1 '' 'varnelle: warning: repeat_s.ini:6:1: [s] replaces the block at repeat_s.ini:1:1, dropping a (--merge-sections merges the blocks)
varnelle: repeat_s.ini: option "a" not found in section "s"
' 'get' 'repeat_s.ini' 's' 'a'
expect 'late error' 3 '' 'late_error.ini:6:3: error: unexpected indented line
  bad
  ^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
' 'get' 'late_error.ini' 's' 'a'
expect 'late utf8' 3 '' 'late_utf8.ini:4:5: error: unexpected byte "\x{ff}": the text is not valid UTF-8
x = \x{ff}
    ^
' 'get' 'late_utf8.ini' 's' 'a'
expect 'crlf' 0 'crlf.ini:4:5	1
two
' '' 'get' '--show-origin' 'crlf.ini' 's' 'a'
expect 'crlf explain' 0 '* crlf.ini:7:5	u.z=2
' '' 'explain' 'crlf.ini' 'u' 'z'
expect 'bom' 0 'bom.ini:4:5	1
' '' 'get' '--show-origin' 'bom.ini' 's' 'a'
expect 'conversion' 3 '' 'conv.ini:4:5: error: couldn'\''t parse value abc from (s/n); expected a decimal integer
n = abc
    ^
' 'get' '--type=int' 'conv.ini' 's' 'n'
expect 'expansion' 3 '' 'conv.ini:5:5: error: cannot expand (s/r): no option "h" for the reference in (s/r)
r = %(h)s/y
    ^
note: references are looked up in section "s", then in DEFAULT
' 'get' '--interpolate' 'conv.ini' 's' 'r'
expect 'default text' 0 'd
' '' 'get' '--default=d' 'conv.ini' 's' 'nosuch'
expect 'trimmed header' 0 'spaced.ini:4:5	1
' '' 'get' '--show-origin' 'spaced.ini' 's' 'a'


# list of one FILE, written section by section as it reads, in every format.
expect 'list' 0 'DEFAULT.h=/x
s.a="1\ntwo"
s.r=%(h)s/y
t.x="1\nmore"
u.z=3
' '' 'list' 'leading.ini'
expect 'list json' 0 '{"options": [
  {"section": "DEFAULT", "option": "h", "value": "/x"},
  {"section": "s", "option": "a", "value": "1\ntwo"},
  {"section": "s", "option": "r", "value": "%(h)s/y"},
  {"section": "t", "option": "x", "value": "1\nmore"},
  {"section": "u", "option": "z", "value": "3"}
]}
' '' 'list' '--format=json' 'leading.ini'
checks=$((checks + 1))
(cd "$T" && "$V" list -z crlf.ini | tr '\0' '@' >"$T/out")
printf 's.a\n1\ntwo@t.x\n1@u.z\n2@' >"$T/want_out"
cmp -s "$T/want_out" "$T/out" || fail "list -z: standard output differs" "$(diff -u "$T/want_out" "$T/out" | tail -n +3)"
expect 'list bom' 0 's.a=1
t.x=1
' '' 'list' 'bom.ini'
expect 'list trimmed header' 0 's.a=1
t.x=1
u.z=1
' '' 'list' 'spaced.ini'
expect 'list repeated' 0 's.a=1
t.y=2
' 'varnelle: warning: repeat.ini:5:1: [t] replaces the block at repeat.ini:1:1, dropping x (--merge-sections merges the blocks)
' 'list' 'repeat.ini'
expect 'list late error' 3 '' 'late_error.ini:6:3: error: unexpected indented line
  bad
  ^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
' 'list' 'late_error.ini'
expect 'list late utf8' 3 '' 'late_utf8.ini:4:5: error: unexpected byte "\x{ff}": the text is not valid UTF-8
x = \x{ff}
    ^
' 'list' 'late_utf8.ini'


expect 'list origins' 0 'leading.ini:1:5	DEFAULT.h=/x
leading.ini:6:5	s.a="1\ntwo"
leading.ini:8:5	s.r=%(h)s/y
leading.ini:3:5	t.x="1\nmore"
leading.ini:10:5	u.z=3
' '' 'list' '--show-origin' 'leading.ini'
expect 'list origins CR' 0 'crlf.ini:4:5	s.a="1\ntwo"
crlf.ini:2:5	t.x=1
crlf.ini:7:5	u.z=2
' '' 'list' '--show-origin' 'crlf.ini'
expect 'list origins json' 0 '{"options": [
  {"section": "s", "option": "a", "value": "1", "origin": "bom.ini:4:5", "file": "bom.ini", "line": 4, "column": 5},
  {"section": "t", "option": "x", "value": "1", "origin": "bom.ini:2:5", "file": "bom.ini", "line": 2, "column": 5}
]}
' '' 'list' '--show-origin' '--format=json' 'bom.ini'
expect 'list origins repeated' 0 'repeat_s.ini:7:5	s.b=2
repeat_s.ini:5:5	t.x=1
' 'varnelle: warning: repeat_s.ini:6:1: [s] replaces the block at repeat_s.ini:1:1, dropping a (--merge-sections merges the blocks)
' 'list' '--show-origin' 'repeat_s.ini'

# check of one FILE finds each block's warnings alone, at their places in the file.
expect 'check' 0 '' 'warn.ini:1:1: warning: options before the first section header go to DEFAULT, which every section falls back to
a = 1
^
warn.ini:2:1: warning: option line without ":" or "=": read as option "b" with an empty value
b
^
warn.ini:5:1: warning: option "x" is given again in section "s"; the value at line 4 is dropped
x = 2
^
warn.ini:6:3: warning: indented line looks like "name = value", but it continues the value of option "x" above
  y = 3
  ^
warn.ini:7:1: warning: option line without ":" or "=": read as option "nosep" with an empty value
nosep
^
warn.ini:10:3: warning: indented line looks like "name = value", but it continues the value of option "q" above
  r: 2
  ^
warn.ini:13:1: warning: option "q" is given again in section "u"; the value at line 12 is dropped
q = 2
^
' 'check' 'warn.ini'
expect 'check strict' 3 '' 'warn_cr.ini:1:1: warning: options before the first section header go to DEFAULT, which every section falls back to
a = 1
^
warn_cr.ini:2:1: warning: option line without ":" or "=": read as option "b" with an empty value
b
^
warn_cr.ini:5:1: warning: option "x" is given again in section "s"; the value at line 4 is dropped
x = 2
^
warn_cr.ini:6:3: warning: indented line looks like "name = value", but it continues the value of option "x" above
  y = 3
  ^
' 'check' '--strict' 'warn_cr.ini'
expect 'check repeated' 0 '' 'repeat.ini:5:1: warning: section "t" is given again; the block at line 1 is dropped whole
[t]
^
' 'check' 'repeat.ini'
expect 'check late error' 3 '' 'late_error.ini:6:3: error: unexpected indented line
  bad
  ^
note: an indented line continues the option above it; this one follows a section header
note: to make it an option of its own, remove its indentation
leading.ini:1:1: warning: options before the first section header go to DEFAULT, which every section falls back to
h = /x
^
' 'check' 'late_error.ini' 'leading.ini'


# A stack reads as its files read: get and explain of a stack's files read each for the
# asked section and DEFAULT, list of a lone file writes it section by section and check
# lints it block by block; each
# gives what the stack read whole gives (the same stack beside an --env that sets nothing,
# which reads every file whole). Each row: the stack's flags, then the command's words.
same_as_whole() {
  local flags=$1
  shift
  checks=$((checks + 1))
  # shellcheck disable=SC2086
  (cd "$T" && "$V" "$1" $flags "${@:2}" </dev/null >"$T/out" 2>"$T/err")
  local status=$?
  # shellcheck disable=SC2086
  (cd "$T" && "$V" "$1" $flags --env VARNELLE_STREAMING_NONE "${@:2}" </dev/null >"$T/want_out" 2>"$T/want_err")
  local want_status=$?
  local name="stack $flags: $*"
  if [ "$status" != "$want_status" ]; then
    fail "$name: exit status $status, expected $want_status" "stderr: $(cat "$T/err")"
  elif ! cmp -s "$T/want_out" "$T/out"; then
    fail "$name: standard output differs" "$(diff -u "$T/want_out" "$T/out" | tail -n +3)"
  elif ! cmp -s "$T/want_err" "$T/err"; then
    fail "$name: standard error differs" "$(diff -u "$T/want_err" "$T/err" | tail -n +3)"
  fi
}

mkdir -p "$T/app.d"
printf '[s]\nb = 9\n[t]\nx = 7\n' >"$T/app.d/10-a.conf"
printf '[u]\nz = 8\n' >"$T/app.d/20-b.conf"
for f in leading after repeat repeat_s late_error late_utf8 crlf bom conv spaced warn; do
  for flags in "-f $f.ini" "--optional $f.ini" "-f ?$f.ini" "-f $f.ini --merge-sections" "-f $f.ini --quiet" \
    "-f after.ini -f $f.ini" "-f $f.ini --dropins app.d -o s.c=3" "$f.ini -o t.x=5"; do
    same_as_whole "$flags" get s a
    same_as_whole "$flags" get --show-origin s h
    same_as_whole "$flags" get --interpolate s r
    same_as_whole "$flags" get --type=int s n
    same_as_whole "$flags" get nosuch a
    same_as_whole "$flags" get --default=d s nosuch
    same_as_whole "$flags" explain s a
    same_as_whole "$flags" explain u z
    same_as_whole "$flags" list
    same_as_whole "$flags" list --show-origin
    same_as_whole "$flags" list --format=json
    same_as_whole "$flags" list -z
    same_as_whole "$flags" check
    same_as_whole "$flags" check --strict --format=json
    same_as_whole "$flags" check leading.ini
  done
done
mkdir -p "$T/etc.d"
ln -s /dev/null "$T/etc.d/20-b.conf"
printf '[DEFAULT]\nh = /etc\n[v]\nw = 1\n' >"$T/etc.d/05-c.conf"
for words in "list" "list --show-origin" "list --format=json" "list --show-origin --format=json" "list --quiet"; do
  # shellcheck disable=SC2086
  same_as_whole "-f leading.ini --dropins etc.d --dropins app.d -o DEFAULT.k=1 -o a.b=2" $words
  # shellcheck disable=SC2086
  same_as_whole "-o t.x=0 --optional repeat_s.ini --dropins etc.d" $words
done
same_as_whole "-f ?missing.ini -f leading.ini" get s a
same_as_whole "--optional missing.ini" list
same_as_whole "-f missing.ini" get s a
same_as_whole "-f app.d" list
expect 'stack of a file and drop-ins' 0 '  leading.ini:6:5	s.a="1\ntwo"
* arg:1	s.a=5
' '' 'explain' '-f' 'leading.ini' '--dropins' 'app.d' '-o' 's.a=5' 's' 'a'
expect 'stack list' 0 'leading.ini:1:5	DEFAULT.h=/x
leading.ini:6:5	s.a="1\ntwo"
leading.ini:8:5	s.r=%(h)s/y
leading.ini:3:5	t.x="1\nmore"
leading.ini:10:5	u.z=3
' '' 'list' '--show-origin' '-f' 'leading.ini'

# set --in-place edits the asked section's block alone: the file it writes is the text
# that set prints (from the whole file) for the same edit, whatever the line ends, the
# position of the block, a new option, a value of several lines, a new section or a file
# that repeats one. Each row: a name, a printf format for the file, then set's operands.
in_place() {
  local name=$1 text=$2
  shift 2
  checks=$((checks + 1))
  mkdir -p "$T/whole" "$T/edit"
  printf "$text" >"$T/edit/f.ini"
  printf "$text" >"$T/whole/f.ini"
  (cd "$T/whole" && "$V" set f.ini "$@" >"$T/want" 2>"$T/want_err")
  local want_status=$?
  (cd "$T/edit" && "$V" set --in-place f.ini "$@" >"$T/out" 2>"$T/err")
  local status=$?
  if [ "$status" != "$want_status" ]; then
    fail "in place, $name: exit status $status, expected $want_status" "stderr: $(cat "$T/err")"
  elif ! cmp -s "$T/want_err" "$T/err"; then
    fail "in place, $name: standard error differs" "$(diff -u "$T/want_err" "$T/err" | tail -n +3)"
  elif [ "$status" = 0 ] && ! cmp -s "$T/want" "$T/edit/f.ini"; then
    fail "in place, $name: the file differs" "$(diff -u "$T/want" "$T/edit/f.ini" | tail -n +3)"
  fi
}

plain='top = 1\n[a]\nx = 1\n# c\n\n[b]\ny = 2\n  cont\nz=3\n# trailing\n\n[c]\nw = 4'
mixed='[a]\rx = 1\r\n[b]\ry = 2\r[c]\r\nw = 4'
in_place 'a value' "$plain" b z 9
in_place 'a new option' "$plain" b new 5
in_place 'the open last line' "$plain" c w 44
in_place 'after the open last line' "$plain" c q 1
in_place 'several lines' "$plain" b y 'one
two'
in_place 'the first block' "$plain" a X 1
in_place 'no change' "$plain" a x 1
in_place 'DEFAULT' "$plain" DEFAULT top 2
in_place 'a new section' "$plain" d x 1
in_place 'existing only' "$plain" --existing b nosuch 1
in_place 'lone CR' "$mixed" b y 3
in_place 'lone CR, a new option' "$mixed" b k v
in_place 'CR LF, a new option' '[a]\r\nx = 1\r\n[b]\r\ny = 2\r\n[c]\r\nw = 4\r\n' b k v
in_place 'byte-order mark' '\357\273\277[a]\nx = 1\n[b]\ny = 2\n' b y 5
in_place 'repeated section' '[a]\nx = 1\n[b]\ny = 2\n[a]\nz = 1\n' a x 5
in_place 'an error after it' '[a]\nx = 1\n[b]\ny = 2\n[c]\n  bad\n' a x 5
in_place 'a bad name' "$plain" b 'x = y' 5
# A new line takes the style of its section's lines, else the first option's of the file,
# and a value of several lines the indentation of the file's first continuation line.
styled='[a]\nx: 1\n\tmore\n[b]\nnosep\ny =\n[c]\nw = 4\n'
in_place 'style of the file' "$styled" b new 5
in_place 'the blanks after a separator' "$styled" b y 5
in_place 'indentation of the file' '[a]\nx: 1\n\tmore\n[b]\ny = 1\n' b y 'one
two'
in_place 'style of the section' '[a]\nx: 1\n[b]\nq=1\n' b new 5

printf '%d checks, %d failed\n' "$checks" "$failures"
[ "$failures" = 0 ]
