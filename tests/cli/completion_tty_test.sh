#!/usr/bin/env bash
# Presses Tab in a real interactive bash (in tmux) over a file whose names are hostile:
# command substitutions, a backquote form, an ESC, a bidi override, and a name with a blank.
# Completion must run none of them, offer none of the control characters, quote what it
# offers so that it reads back, and never wait on a FIFO. Arguments: the tool's binary and
# the completion script.
set -uo pipefail
if ! command -v tmux >/dev/null; then
  echo "tmux is not installed: the interactive completion checks are skipped"
  exit 0
fi
tool_dir=$(cd "$(dirname "$1")" && pwd)
script=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
work=$(mktemp -d)
socket=varnelle-completion-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
failed=0

cd "$work" || exit 1
{
  printf '[$(touch PWNED)]\na = 1\n'
  printf '[`touch PWNED`]\nb = 2\n'
  printf '[esc\033[31mred]\nc = 3\n'
  printf '[bidi\342\200\256txt.exe]\nd = 4\n'
  printf '[Desktop Entry]\nName = Files\nExec = files\n'
} >evil.ini
printf '[sect]\nk = v\n' >'x$(touch PWNED).ini'
mkfifo pipe.ini
# Drop-in directories under a --root whose names are hostile too.
mkdir -p "root/etc/app one.conf.d" 'root/etc/$(touch PWNED).conf.d' 'root/etc/`touch PWNED`.d'
printf '[Desktop Entry]\nName = Files\n' >"root/etc/app one.conf"

tmux -L "$socket" -f /dev/null new-session -d -x 160 -y 40 \
  env -i HOME="$work" PATH="$tool_dir:/usr/bin:/bin" TERM=xterm LANG=C.UTF-8 bash --norc --noprofile -i
tmux -L "$socket" send-keys "PS1='$ '; source '$script'; cd '$work'; clear" Enter

pane() { tmux -L "$socket" capture-pane -p -J; }
# Waits (a hang guard, not a timing) until the pane holds the fixed text $1.
wait_for() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ $(pane) == *"$1"* ]] && return 0
    sleep 0.1
  done
  return 1
}
check() {
  local what=$1 want=$2
  if ! wait_for "$want"; then
    printf 'FAIL: %s\n  expected in the pane: %s\n  pane:\n%s\n' "$what" "$want" "$(pane)"
    failed=1
  fi
}
reset_line() {
  tmux -L "$socket" send-keys C-u "clear" Enter
  wait_for '$ ' || true
  sleep 0.2
}
wait_for '$ ' || { echo "FAIL: no prompt"; exit 1; }
reset_line

# Every section is listed, quoted; the ESC and the bidi override names are not offered.
tmux -L "$socket" send-keys "varnelle get evil.ini " Tab Tab
check "the sections are listed" 'Desktop\ Entry'
listing=$(pane)
for want in 'DEFAULT' '\$\(touch\ PWNED\)' '\`touch\ PWNED\`'; do
  [[ $listing == *"$want"* ]] || { printf 'FAIL: %s not offered:\n%s\n' "$want" "$listing"; failed=1; }
done
for unwanted in esc bidi; do
  [[ $listing == *"$unwanted"* ]] && { printf 'FAIL: %s offered:\n%s\n' "$unwanted" "$listing"; failed=1; }
done
reset_line

# A name with a blank completes quoted; its options complete after it; the line runs.
tmux -L "$socket" send-keys "varnelle get evil.ini Des" Tab
check "a blank is quoted" 'varnelle get evil.ini Desktop\ Entry '
tmux -L "$socket" send-keys "n" Tab
check "the options of a quoted section" 'varnelle get evil.ini Desktop\ Entry name '
tmux -L "$socket" send-keys Enter
check "the completed line reads back" $'name \nFiles'
reset_line

# The same through a stack: the name quoted, its options after it.
tmux -L "$socket" send-keys "varnelle get -f evil.ini Des" Tab
check "a blank is quoted, in a stack" 'varnelle get -f evil.ini Desktop\ Entry '
tmux -L "$socket" send-keys "e" Tab
check "the options of a quoted section, in a stack" 'varnelle get -f evil.ini Desktop\ Entry exec '
reset_line

# get --<Tab><Tab> lists get's flags, not another command's.
tmux -L "$socket" send-keys "varnelle get --" Tab Tab
check "get's flags are listed" '--show-origin'
listing=$(pane)
for unwanted in --in-place --schema --layer --strict; do
  [[ $listing == *"$unwanted"* ]] && { printf 'FAIL: %s offered for get:\n%s\n' "$unwanted" "$listing"; failed=1; }
done
reset_line

# The substitution forms complete as text, and the completed line names them.
tmux -L "$socket" send-keys 'varnelle get evil.ini \$' Tab "a" Enter
check "a \$(...) name completes as text" $'\\$\\(touch\\ PWNED\\) a\n1\n'
reset_line
tmux -L "$socket" send-keys 'varnelle get evil.ini \`' Tab "b" Enter
check "a backquoted name completes as text" $'\\`touch\\ PWNED\\` b\n2\n'
reset_line

# A file name of that form is read as the file it names.
tmux -L "$socket" send-keys 'varnelle get x' Tab "se" Tab
check "a hostile file name" 'varnelle get x\$\(touch\ PWNED\).ini sect '
reset_line

# A stack stands in FILE's place, "-o s.k=v" one word though bash breaks it at "=".
tmux -L "$socket" send-keys "varnelle get -f evil.ini -o only.k=v on" Tab
check "the sections of a stack" 'varnelle get -f evil.ini -o only.k=v only '
reset_line

# --dropins-for names come back quoted, the substitution forms as text; the line runs.
tmux -L "$socket" send-keys "varnelle list --root root --dropins-for app" Tab
check "a --dropins-for name with a blank is quoted" 'varnelle list --root root --dropins-for app\ one.conf '
tmux -L "$socket" send-keys Enter
check "the completed --dropins-for line reads back" 'Desktop Entry.name=Files'
reset_line
tmux -L "$socket" send-keys 'varnelle list --root root --dropins-for \$' Tab
check "a \$(...) drop-in directory completes as text" 'varnelle list --root root --dropins-for \$\(touch\ PWNED\).conf '
reset_line
tmux -L "$socket" send-keys 'varnelle list --root root --dropins-for \`' Tab
check "a backquoted drop-in directory completes as text" 'varnelle list --root root --dropins-for \`touch\ PWNED\` '
reset_line

# A FIFO is not read: Tab comes back and the shell goes on.
tmux -L "$socket" send-keys "varnelle get pipe.ini " Tab Tab C-u "echo al''ive" Enter
check "Tab over a FIFO returns" 'alive'
reset_line

if compgen -G "$work/PWNED*" >/dev/null || compgen -G "$work/*/PWNED*" >/dev/null; then
  echo "FAIL: completion ran a command from the file: $(ls "$work")"
  failed=1
fi
exit "$failed"
