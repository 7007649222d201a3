#!/usr/bin/env python3
"""Generates the manual page varnelle(1), docs/varnelle.1, from docs/cli.md.

    tools/gen_manpage.py           rewrite docs/varnelle.1
    tools/gen_manpage.py --check   fail, with a diff, when docs/varnelle.1 is not current

The Markdown that docs/cli.md uses is translated: headings become sections and
subsections, paragraphs, bullet lists, code blocks and tables keep their shape, `code` is
bold, **strong** is bold, and links keep their text. The version comes from CMakeLists.txt.
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCE = ROOT / "docs" / "cli.md"
TARGET = ROOT / "docs" / "varnelle.1"


def escape(text):
    """Text safe in roff: backslashes, and hyphens, so that flags copy as ASCII."""
    return text.replace("\\", "\\e").replace("-", "\\-")


def guard(line):
    """A line that would start with a dot or an apostrophe would be a request."""
    return "\\&" + line if line.startswith((".", "'")) else line


INLINE = re.compile(r"`([^`]+)`|\*\*([^*]+)\*\*|\[([^\]]+)\]\([^)]+\)")


def inline(text):
    """Markdown prose in roff, with its inline markup: code and strong text in bold, links
    as their text."""
    parts, pos = [], 0
    for m in INLINE.finditer(text):
        parts.append(escape(text[pos : m.start()]))
        code, strong, link = m.groups()
        if code is not None:
            parts.append("\\fB" + escape(code) + "\\fR")
        elif strong is not None:
            parts.append("\\fB" + inline(strong) + "\\fR")
        else:
            parts.append(inline(link))
        pos = m.end()
    parts.append(escape(text[pos:]))
    return "".join(parts)


def code_block(lines):
    out = [".PP", ".RS 4", ".nf"]
    out.extend(guard(escape(line)) for line in lines)
    out += [".fi", ".RE"]
    return out


def table(rows):
    """A Markdown table as tagged paragraphs: the first cell as the tag, the others after."""
    cells = [[c.strip() for c in r.strip().strip("|").split("|")] for r in rows]
    body = cells[2:]
    out = []
    for r in body:
        out.append(".TP")
        out.append(guard(inline(r[0])))
        rest = [inline(c) for c in r[1:] if c]
        out.append(guard(" \\(em ".join(rest)))
    return out


def convert(markdown, version):
    lines = markdown.split("\n")
    out = [
        '.\\" Generated from docs/cli.md by tools/gen_manpage.py; edit those, not this file.',
        f'.TH VARNELLE 1 "" "varnelle {version}" "User Commands"',
        ".SH NAME",
        "varnelle \\- read, query and edit sectioned configuration files",
        ".SH DESCRIPTION",
    ]
    i, paragraph = 0, []

    def flush():
        if paragraph:
            out.append(".PP")
            out.extend(guard(inline(p)) for p in paragraph)
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("# "):  # the page's title: the NAME line stands for it
            i += 1
            continue
        if line.startswith("## ") or line.startswith("### "):
            flush()
            title = re.sub(r"`([^`]*)`", r"\1", line.lstrip("#").strip())
            if line.startswith("## "):
                out.append(".SH " + escape(title.upper() if title == "Usage" else title).replace('"', ""))
                if title == "Usage":
                    out[-1] = ".SH SYNOPSIS"
            else:
                out.append('.SS "' + escape(title).replace('"', "") + '"')
            i += 1
            continue
        if line.startswith("```"):
            flush()
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            out.extend(code_block(lines[i + 1 : j]))
            i = j + 1
            continue
        if line.startswith("|"):
            flush()
            j = i
            while j < len(lines) and lines[j].startswith("|"):
                j += 1
            out.extend(table(lines[i:j]))
            i = j
            continue
        if re.match(r"^- ", line):
            flush()
            item = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out.append(".IP \\(bu 2")
            out.extend(guard(inline(p)) for p in item)
            continue
        if not line.strip():
            flush()
            i += 1
            continue
        paragraph.append(line.strip())
        i += 1
    flush()
    out += [".SH SEE ALSO", "The library's guide, docs/guide.md, installed under share/doc/varnelle.", ""]
    return "\n".join(out)


def main():
    version = re.search(r"project\(varnelle VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    page = convert(SOURCE.read_text(), version)
    if "--check" in sys.argv[1:]:
        current = TARGET.read_text() if TARGET.exists() else ""
        if current != page:
            sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), page.splitlines(True),
                                                       str(TARGET), "generated"))
            print(f"{TARGET.relative_to(ROOT)} is not current: run tools/gen_manpage.py", file=sys.stderr)
            return 1
        return 0
    TARGET.write_text(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
