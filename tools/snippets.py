#!/usr/bin/env python3
"""Keeps the code samples of the documentation equal to the example programs they show.

A sample in a Markdown file is marked by a comment on the line before its fence,

    <!-- snippet: examples/format.cpp lines -->
    ```cpp
    ...
    ```

and the region it shows lies between two lines `//! [lines]` in that file (Doxygen's
snippet markers). The region is shown without its common indentation; marker lines of
other regions inside it are left out. Every C++ sample must be marked so, unless the line
before it says `<!-- not from an example -->` (a sketch that no program can run as it is).

    tools/snippets.py          check every sample; a difference fails, with a diff
    tools/snippets.py --fix    rewrite the samples from the examples
"""
import difflib
import pathlib
import re
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent
DOCS = ["README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]
DOC_MARK = re.compile(r"^<!-- snippet: (\S+) (\S+) -->\s*$")
UNMARKED_OK = "<!-- not from an example -->"
SOURCE_MARK = re.compile(r"^\s*//! \[([^\]]+)\]\s*$")


def regions(path):
    """Every region of a source, name -> its lines without the common indentation."""
    found, open_regions = {}, {}
    for number, line in enumerate((ROOT / path).read_text().split("\n"), 1):
        m = SOURCE_MARK.match(line)
        if m:
            name = m.group(1)
            if name in open_regions:
                found[name] = open_regions.pop(name)
            elif name in found:
                raise SystemExit(f"{path}:{number}: region [{name}] opened a second time")
            else:
                open_regions[name] = []
            continue
        for lines in open_regions.values():
            lines.append(line)
    if open_regions:
        raise SystemExit(f"{path}: region(s) never closed: {', '.join(open_regions)}")
    return {name: textwrap.dedent("\n".join(lines)).split("\n") for name, lines in found.items()}


def process(doc, fix):
    """The problems of one document's samples; with fix, rewrites the samples."""
    path = ROOT / doc
    lines = path.read_text().split("\n")
    problems, out, i, cache = [], [], 0, {}
    while i < len(lines):
        out.append(lines[i])
        m = DOC_MARK.match(lines[i])
        i += 1
        if not m:
            if lines[i - 1].startswith("```cpp") and (i < 2 or lines[i - 2].strip() != UNMARKED_OK):
                problems.append(f"{doc}:{i}: a C++ sample without a snippet marker: show a region of an "
                                f"example (<!-- snippet: examples/NAME.cpp REGION -->), or say {UNMARKED_OK}")
            continue
        source, name = m.groups()
        where = f"{doc}:{i}"
        if i >= len(lines) or not lines[i].startswith("```"):
            problems.append(f"{where}: a snippet marker must stand right before a code fence")
            continue
        if source not in cache:
            if not (ROOT / source).is_file():
                problems.append(f"{where}: {source} does not exist")
                continue
            cache[source] = regions(source)
        if name not in cache[source]:
            problems.append(f"{where}: {source} has no region [{name}]")
            continue
        out.append(lines[i])
        end = i + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        shown, wanted = lines[i + 1 : end], cache[source][name]
        if shown != wanted:
            diff = "\n".join(difflib.unified_diff(shown, wanted, f"{doc} (shown)", f"{source} [{name}]", lineterm=""))
            problems.append(f"{where}: the sample differs from {source} [{name}]:\n{diff}")
        out.extend(wanted)
        i = end
    if fix and out != lines:
        path.write_text("\n".join(out))
    return problems


def main():
    fix = "--fix" in sys.argv[1:]
    problems = [p for doc in DOCS for p in process(doc, fix)]
    if fix:
        problems = [p for p in problems if "the sample differs" not in p]
    for p in problems:
        print(p, file=sys.stderr)
    if problems and not fix:
        print("rewrite the samples from the examples with: tools/snippets.py --fix", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
