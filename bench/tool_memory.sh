#!/usr/bin/env bash
# Peak memory (MiB) and time of the varnelle tool's reading and editing commands on one large
# file, beside git config on the same file: a table of peak RSS (as /usr/bin/time -v
# reports it) and wall time, each the median of REPS runs, for every binary given.
#
#   bench/tool_memory.sh NEW_VARNELLE [OLD_VARNELLE]
#   MB=50 CORE=13 REPS=3 bench/tool_memory.sh build/bench/tools/varnelle/varnelle
#
# The file has sections of 100 options each, "name = value" at the start of the line, a
# shape both git config and this format read (git writes its options indented by a tab,
# which this format reads as a continuation line).
set -euo pipefail
mb=${MB:-50}
core=${CORE:-13}
reps=${REPS:-3}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/big.conf

python3 - "$file" "$mb" <<'PY'
import random, sys
path, mb = sys.argv[1], int(sys.argv[2])
random.seed(1)
words = ["alpha", "bravo", "/usr/lib/x", "http://example.org/p", "12345", "on", "path/to/file"]
target = mb * 1000 * 1000
out, size, s = [], 0, 0
while size < target:
    out.append(f"[section{s}]\n")
    for k in range(100):
        v = " ".join(random.choice(words) for _ in range(random.randint(1, 6)))
        out.append(f"key{k}-{s % 7} = {v}\n")
    size += sum(len(l) for l in out[-101:])
    s += 1
with open(path, "w") as f:
    f.writelines(out)
PY
sections=$(grep -c '^\[' "$file")
mid=section$((sections / 2))
midkey="key50-$(( (sections / 2) % 7 ))"
echo "file: $(( $(stat -c %s "$file") / 1000000 )) MB, $sections sections; asking $mid $midkey; core $core, median of $reps"

# One measurement: "RSS_MB SECONDS" of the median run (by time).
measure() {
  local rows=()
  for _ in $(seq "$reps"); do
    [ -n "${PREPARE:-}" ] && eval "$PREPARE"
    /usr/bin/time -f '%M %e' -o "$work/t" taskset -c "$core" "$@" >/dev/null 2>"$work/err" || true
    rows+=("$(tail -n 1 "$work/t")")
  done
  printf '%s\n' "${rows[@]}" | sort -k2 -n | sed -n "$(( (reps + 1) / 2 ))p" |
    awk '{ printf "%7.1f MiB %6.3f s", $1 / 1024, $2 }'
}

row() {
  local label=$1
  shift
  printf '%-28s' "$label"
  for tool in "${tools[@]}"; do
    local cmd=("$@")
    cmd=("${cmd[@]//@TOOL@/$tool}")
    printf '  %s' "$(measure "${cmd[@]}")"
  done
  echo
}

tools=("$@")
i=0; for tool in "${tools[@]}"; do i=$((i + 1)); echo "[$i] $tool"; done
printf '%-28s' "command"
i=0; for tool in "${tools[@]}"; do i=$((i + 1)); printf "  %-21s" "[$i]"; done
echo
row "get" @TOOL@ get "$file" "$mid" "$midkey"
row "get (missing)" @TOOL@ get "$file" "$mid" nosuch
row "get --show-origin" @TOOL@ get --show-origin "$file" "$mid" "$midkey"
row "list" @TOOL@ list "$file"
row "list --show-origin" @TOOL@ list --show-origin "$file"
row "explain" @TOOL@ explain "$file" "$mid" "$midkey"
row "check" @TOOL@ check "$file"
# The same file as a stack: alone (-f FILE), and under three small drop-ins.
mkdir -p "$work/big.d"
for n in 10 20 30; do printf '[%s]\n%s = from-%s\n[extra%s]\nk = v\n' "$mid" "$midkey" "$n" "$n" >"$work/big.d/$n-x.conf"; done
row "get -f" @TOOL@ get -f "$file" "$mid" "$midkey"
row "explain -f" @TOOL@ explain -f "$file" "$mid" "$midkey"
row "list -f" @TOOL@ list -f "$file"
row "check -f" @TOOL@ check -f "$file"
row "get -f + 3 drop-ins" @TOOL@ get -f "$file" --dropins "$work/big.d" "$mid" "$midkey"
row "explain -f + 3 drop-ins" @TOOL@ explain -f "$file" --dropins "$work/big.d" "$mid" "$midkey"
row "list -f + 3 drop-ins" @TOOL@ list -f "$file" --dropins "$work/big.d"
row "list --show-origin -f + 3" @TOOL@ list --show-origin -f "$file" --dropins "$work/big.d"
# Each run edits a fresh copy, so that every one makes the change.
PREPARE="cp '$file' '$work/edit.conf'" row "set --in-place" @TOOL@ set --in-place "$work/edit.conf" "$mid" "$midkey" changed
tools=(git)
row "git config --get" git config -f "$file" --get "$mid.$midkey"
row "git config --list" git config -f "$file" --list
