#!/usr/bin/env bash
# `varnelle watch`: --once and --noop, the check and reload commands (split into words,
# never given to a shell), failures that leave the installed file alone, the status file,
# and a running agent that follows renames, survives a broken file, reports on SIGUSR1 and
# stops cleanly on SIGTERM.
#   watch_test.sh BINARY
# SPDX-License-Identifier: MIT
set -u

V=$1
T=$(mktemp -d "${TMPDIR:-/tmp}/varnelle-watch.XXXXXX")
AGENT=
trap '[ -n "$AGENT" ] && kill "$AGENT" 2>/dev/null; [ -n "${KEEP:-}" ] || rm -rf "$T"' EXIT
. "$(dirname "$0")/harness.sh"

# status_field FILE KEY: one field of a status file, as JSON.
status_field() {
  python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))[sys.argv[2]]))' "$1" "$2"
}

# expect_field NAME FILE KEY VALUE
expect_field() {
  checks=$((checks + 1))
  local got
  got=$(status_field "$2" "$3" 2>&1)
  [ "$got" = "$4" ] || fail "$1: $3 is $got, expected $4" "$(cat "$2" 2>&1)"
}

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after SECONDS.
wait_for() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.05
  done
}

# No temporary file of the tool (candidate or replacement) is left in the directory.
no_temporaries() {
  checks=$((checks + 1))
  local left
  left=$(find "$T" -maxdepth 2 -name '.*vn-*' -print)
  [ -z "$left" ] || fail "$1: temporary files left" "$left"
}

cd "$T" || exit 1
printf '[web]\n# the port\nport = 80\n' >app.ini

# ---------------------------------------------------------------------------------------
# --once, --noop

expect "once installs" 1 "" "" watch app.ini --render=out.ini --once
same_text "one file renders byte for byte" $'[web]\n# the port\nport = 80\n' out.ini
expect "once again changes nothing" 0 "" "" watch app.ini --render=out.ini --once
expect "a stack renders normalised" 1 "" "" watch -f app.ini -o web.host=h --render=stack.ini --once
"$V" dump -f app.ini -o web.host=h >dumped.ini
same_file "the stack's rendering is dump's" dumped.ini stack.ini
expect "noop prints the changes only" 1 '+ [web] host = "h"
' "" watch -f app.ini -o web.host=h --render=out.ini --once --noop \
  --check-cmd="touch ran" --reload-cmd="touch ran"
checks=$((checks + 1))
[ -e ran ] && fail "noop ran a command"
same_text "noop wrote nothing" $'[web]\n# the port\nport = 80\n' out.ini
expect "noop without DEST: the changes from nothing" 1 '+ [web]
+ [web] port = "80"
' "" watch app.ini --once --noop

# ---------------------------------------------------------------------------------------
# Commands: words split by the tool, {} the candidate, never a shell

# A value that a shell would run, in a directory whose name a shell would split.
mkdir -p "$T/a dir; x"
printf '[web]\nport = $(touch pwned) `touch pwned`\n' >hostile.ini
expect "the check gets the candidate's path as one word" 1 "" "" watch hostile.ini \
  --render="a dir; x/out.ini" --once \
  --check-cmd="sh -c 'printf \"%s\\n\" \"\$@\" >args; cp \"\$3\" candidate' sh 'a b' e\\ f {}" \
  --reload-cmd="sh -c 'printf \"%s\\n\" \"\$0\" >reloaded' {}"
checks=$((checks + 1))
[ -e pwned ] && fail "a value of the configuration was run"
sed 's/vn-check-.\{6\}$/vn-check-XXXXXX/' args >words
same_text "the words" "a b
e f
a dir; x/.out.ini.vn-check-XXXXXX
" words
same_file "the candidate is what gets installed" hostile.ini candidate
same_text "the reload is told DEST" "a dir; x/out.ini
" reloaded
no_temporaries "after a check"

expect "a command that does not split" 2 "" "varnelle watch: invalid --check-cmd 'sh -c \"x': an unclosed \" quote
Try 'varnelle watch --help'.
" watch app.ini --render=out.ini --check-cmd='sh -c "x'
expect "watch needs DEST" 2 "" "varnelle watch: watch needs --render=DEST (the file to install)
Try 'varnelle watch --help'.
" watch app.ini
expect "watch's flags are watch's" 2 "" "varnelle get: option '--once' does not apply to get
Try 'varnelle get --help'.
" get app.ini web port --once
expect "standard input cannot be watched" 2 "" "varnelle watch: watch reads files it can watch, not standard input
Try 'varnelle watch --help'.
" watch - --render=out.ini

# ---------------------------------------------------------------------------------------
# Failures leave DEST alone, and are counted

printf '[web]\nport = 81\n' >app.ini
expect "a refused candidate" 3 "" "varnelle watch: the check refused the new configuration: false exited with status 1; out.ini stays as it was
" watch app.ini --render=out.ini --once --check-cmd='false {}' --status-file=status.json
same_text "DEST as it was" $'[web]\n# the port\nport = 80\n' out.ini
expect_field "a refused candidate" status.json state '"check-failed"'
expect_field "a refused candidate" status.json check_failures 1
no_temporaries "after a refused check"
expect "a check that hangs is killed" 3 "" "varnelle watch: the check refused the new configuration: sleep did not finish within 0.5 s (killed); out.ini stays as it was
" watch app.ini --render=out.ini --once --check-cmd='sleep 30' --command-timeout=0.5
# SIGTERM during a check ends the check and the watch: nothing installed.
"$V" watch app.ini --render=out.ini --once --check-cmd="sh -c 'touch checking; sleep 30'" \
  </dev/null >/dev/null 2>stopped.err &
stopping=$!
wait_for 10 test -e checking
kill -TERM "$stopping"
wait "$stopping"
status=$?
checks=$((checks + 1))
[ "$status" = 0 ] || fail "SIGTERM during a check: status $status" "$(cat stopped.err)"
same_text "SIGTERM during a check" "varnelle watch: stopped before the check finished; out.ini stays as it was
" stopped.err
same_text "SIGTERM during a check installs nothing" $'[web]\n# the port\nport = 80\n' out.ini
expect "a program that is not there" 3 "" "varnelle watch: the check refused the new configuration: cannot run ./no-such-check: No such file or directory; out.ini stays as it was
" watch app.ini --render=out.ini --once --check-cmd='./no-such-check {}'
expect "a failing reload" 4 "" "varnelle watch: the reload failed: false exited with status 1
" watch app.ini --render=out.ini --once --reload-cmd=false --status-file=status.json
same_text "DEST installed even so" $'[web]\nport = 81\n' out.ini
expect_field "a failing reload" status.json reload_failures 1
expect_field "a failing reload" status.json renders 1

: >blocked
expect "DEST cannot be written" 4 "" "varnelle watch: cannot read blocked/out.ini: Not a directory
" watch app.ini --render=blocked/out.ini --once --status-file=status.json
expect_field "DEST cannot be written" status.json state '"install-failed"'

# ---------------------------------------------------------------------------------------
# A running agent

: >reloads.log
"$V" watch -f app.ini --optional=extra.ini --render=live.ini --status-file=live.json \
  --check-cmd="grep -q port {}" --reload-cmd="sh -c 'echo reloaded >>reloads.log'" \
  </dev/null >agent.out 2>agent.err &
AGENT=$!
lines() { [ "$(wc -l <"$1")" -ge "$2" ]; }
has() { grep -q -- "$2" "$1" 2>/dev/null; }
checks=$((checks + 1))
wait_for 10 lines reloads.log 1 || fail "the agent's first rendering" "$(cat agent.err)"
same_text "the first rendering" $'[web]\nport = 81\n' live.ini
# A new file renamed over the watched one.
printf '[web]\nport = 82\n' >app.ini.new && mv app.ini.new app.ini
checks=$((checks + 1))
wait_for 10 has live.ini "port = 82" || fail "a rename is followed" "$(cat agent.err)"
# An optional file that appears is a layer.
printf '[web]\nhost = h\n' >extra.ini
checks=$((checks + 1))
wait_for 10 has live.ini "host: h" || fail "an optional file that appears" "$(cat agent.err)"
checks=$((checks + 1))
wait_for 10 lines reloads.log 3 || fail "one reload per installation" "$(cat reloads.log)"
# A broken file: reported and counted, the last good configuration stays.
cp app.ini app.ini.good
# Each change below is renamed into place, so that the agent never sees the half-written
# file a truncating write shows for a moment (an empty file is a configuration too).
printf '[web\n' >app.ini.new && mv app.ini.new app.ini
checks=$((checks + 1))
wait_for 10 has live.json '"state": "stale"' || fail "a broken file is reported" "$(cat live.json)"
"$V" dump -f app.ini.good -f extra.ini >good.ini
same_file "the last good configuration stays" good.ini live.ini
# Put back as it was: no new stack, but the state is ok again.
cp app.ini.good app.ini.new && mv app.ini.new app.ini
checks=$((checks + 1))
wait_for 10 has live.json '"state": "ok"' || fail "a file put back as it was" "$(cat live.json)"
# A candidate the check refuses.
printf '[web]\nname = x\n' >app.ini.new && mv app.ini.new app.ini
checks=$((checks + 1))
wait_for 10 has live.json '"check_failures": 1' || fail "a refused candidate is counted" "$(cat live.json)"
printf '[web]\nport = 83\n' >app.ini
checks=$((checks + 1))
wait_for 10 has live.ini "port: 83" || fail "the agent recovers" "$(cat agent.err)"
checks=$((checks + 1))
wait_for 10 has live.json '"state": "ok"' || fail "the state is ok again" "$(cat live.json)"
kill -TERM "$AGENT"
wait "$AGENT"
status=$?
AGENT=
checks=$((checks + 1))
[ "$status" = 0 ] || fail "SIGTERM ends the agent with status 0, not $status" "$(cat agent.err)"

# A DEST that cannot be written is tried again until it can.
"$V" watch app.ini --render=blocked/out.ini --status-file=blocked.json </dev/null >/dev/null 2>blocked.err &
AGENT=$!
checks=$((checks + 1))
wait_for 10 has blocked.json '"state": "install-failed"' || fail "an installation that fails" "$(cat blocked.err)"
rm blocked && mkdir blocked
checks=$((checks + 1))
wait_for 10 has blocked/out.ini "port = 83" || fail "an installation tried again" "$(cat blocked.err)"
checks=$((checks + 1))
wait_for 10 has blocked.json '"state": "ok"' || fail "ok once installed" "$(cat blocked.json)"
kill -USR1 "$AGENT"
checks=$((checks + 1))
wait_for 10 has blocked.err "^varnelle watch: state=ok member=- " || fail "SIGUSR1's summary" "$(cat blocked.err)"
kill -TERM "$AGENT"
wait "$AGENT"
status=$?
AGENT=
checks=$((checks + 1))
[ "$status" = 0 ] || fail "SIGTERM ends the second agent with status 0, not $status" "$(cat blocked.err)"
expect_field "after SIGTERM" live.json state '"stopped"'
expect_field "after SIGTERM" live.json reloads 4
expect_field "after SIGTERM" blocked.json state '"stopped"'
no_temporaries "after SIGTERM"
checks=$((checks + 1))
[ -s agent.out ] && fail "the agent wrote on standard output" "$(cat agent.out)"

echo "$((checks - failures)) of $checks checks passed"
[ "$failures" -eq 0 ]
