# The checks the tool's shell tests share, sourced after setting V (the binary) and T (a
# scratch directory): counters, fail, expect, same_text and same_file. Each script prints
# its own summary from `checks` and `failures`.
# SPDX-License-Identifier: MIT
failures=0
checks=0

fail() {
  printf 'FAIL %s\n' "$1"
  shift
  [ $# -gt 0 ] && printf '%s\n' "$@"
  failures=$((failures + 1))
}

# expect NAME STATUS STDOUT STDERR ARGS...: runs the binary in $CWD (default $T) and
# compares the status and both outputs byte for byte.
expect() {
  local name=$1 want_status=$2 want_out=$3 want_err=$4
  shift 4
  checks=$((checks + 1))
  (cd "${CWD:-$T}" && "$V" "$@" </dev/null >"$T/out" 2>"$T/err")
  local status=$?
  printf '%s' "$want_out" >"$T/want_out"
  printf '%s' "$want_err" >"$T/want_err"
  if [ "$status" != "$want_status" ]; then
    fail "$name: exit status $status, expected $want_status" "stdout: $(cat "$T/out")" "stderr: $(cat "$T/err")"
  elif ! cmp -s "$T/want_out" "$T/out"; then
    fail "$name: standard output differs" "$(diff -u "$T/want_out" "$T/out" | tail -n +3)"
  elif ! cmp -s "$T/want_err" "$T/err"; then
    fail "$name: standard error differs" "$(diff -u "$T/want_err" "$T/err" | tail -n +3)"
  fi
}

# same_text NAME EXPECTED FILE
same_text() {
  checks=$((checks + 1))
  printf '%s' "$2" >"$T/want_file"
  if ! cmp -s "$T/want_file" "$3"; then
    fail "$1: $3 differs" "$(diff -u "$T/want_file" "$3" | tail -n +3)"
  fi
}

# same_file NAME EXPECTED_FILE FILE
same_file() {
  checks=$((checks + 1))
  cmp -s "$2" "$3" || fail "$1: $3 differs" "$(diff -u "$2" "$3" | tail -n +3)"
}
