#!/usr/bin/env bash
# Neovim's built-in language server client against `varnelle lsp` (tests/lsp/nvim/client.lua).
# Skipped (77) where nvim is missing.
set -u
tool=$1
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nvim >/dev/null 2>&1; then
  echo "SKIP: nvim is not installed"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/nvim/app.ini" "$here/nvim/app.schema" "$work/"
cp "$here/nvim/varnelle.ini" "$work/.varnelle.ini"
export HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state \
  XDG_CACHE_HOME=$work/cache
export VARNELLE=$tool FILE=$work/app.ini RESULT=$work/result.txt
timeout 60 nvim --headless --clean -c "luafile $here/nvim/client.lua" </dev/null >"$work/nvim.out" 2>&1
status=$?
cat "$work/result.txt" 2>/dev/null
if [ $status -ne 0 ] || ! [ -s "$work/result.txt" ] || grep -q '^FAIL' "$work/result.txt"; then
  echo "nvim exited with status $status"
  cat "$work/nvim.out"
  find "$work" -name 'lsp.log' -exec tail -n 30 {} \;
  exit 1
fi
