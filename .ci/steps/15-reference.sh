#!/usr/bin/env bash
# Builds the API reference with Doxygen from the public headers' /// comments. A public
# name without documentation, or a reference that resolves to nothing, is a warning, and
# any warning fails the build (docs/Doxyfile.in: WARN_AS_ERROR).
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v doxygen >/dev/null || { echo "doxygen is not installed (Debian: apt-get install doxygen)" >&2; exit 1; }
build=build/reference
rm -rf "$build"
cmake -S . -B "$build" -DVARNELLE_BUILD_DOCS=ON -DVARNELLE_BUILD_TESTS=OFF -DVARNELLE_BUILD_EXAMPLES=OFF \
  -DVARNELLE_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" --target varnelle_reference
[ -f "$build/reference/html/index.html" ] || { echo "no reference/html/index.html was written" >&2; exit 1; }
echo "API reference: $build/reference/html/index.html ($(find "$build/reference/html" -name '*.html' | wc -l) pages)"
