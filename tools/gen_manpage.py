#!/usr/bin/env python3
"""Generates the manual page varnelle(1), docs/varnelle.1, from docs/cli.md.

    tools/gen_manpage.py           rewrite docs/varnelle.1
    tools/gen_manpage.py --check   fail, with a diff, when docs/varnelle.1 is not current

The page has the sections of a manual page, in their order (NAME, SYNOPSIS, DESCRIPTION,
COMMANDS, OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO); the sections of
docs/cli.md are placed in them by title (see convert). The Markdown it uses is translated:
headings become subsections, paragraphs, bullet lists, code blocks and tables keep their
shape, `code` is bold, **strong** is bold, and links keep their text. The version comes
from CMakeLists.txt.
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


def render(lines):
    """Markdown body lines in roff: "###" headings become subsections."""
    out, i, paragraph = [], 0, []

    def flush():
        if paragraph:
            out.append(".PP")
            out.append(guard(inline(" ".join(paragraph))))  # one line, so `code` may span lines
            paragraph.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("### ") or line.startswith("## "):
            flush()
            title = re.sub(r"`([^`]*)`", r"\1", line.lstrip("#").strip())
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
            out.append(guard(inline(" ".join(item))))
            continue
        if not line.strip():
            flush()
            i += 1
            continue
        paragraph.append(line.strip())
        i += 1
    flush()
    return out


def chunks(lines, level):
    """The lines before the first heading of `level` ("## ") and each (title, body) after;
    a fenced code block's lines are never headings."""
    head, parts, fenced = [], [], False
    for line in lines:
        if line.startswith("```"):
            fenced = not fenced
        if not fenced and line.startswith(level):
            parts.append((re.sub(r"`([^`]*)`", r"\1", line[len(level) :].strip()), []))
        elif parts:
            parts[-1][1].append(line)
        else:
            head.append(line)
    return head, parts


def table_rows(lines):
    return [[c.strip() for c in r.strip().strip("|").split("|")] for r in lines if r.startswith("|")][2:]


SEE_ALSO = [
    ".SH SEE ALSO",
    ".BR crudini (1),",
    ".BR git\-config (1),",
    ".BR systemd\-analyze (1)",
    ".PP",
    "The library's guide, \\fBshare/doc/varnelle/docs/guide.md\\fR, for the format, schemas and the C++ interface.",
]


def convert(markdown, version):
    """The page in the order of manual pages: NAME, SYNOPSIS, DESCRIPTION, COMMANDS,
    OPTIONS, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO. docs/cli.md keeps its
    own order; its sections are placed here by title."""
    preamble, parts = chunks(markdown.split("\n"), "## ")
    preamble = [line for line in preamble if not line.startswith("# ")]  # the NAME line stands for it
    sections = dict(parts)
    usage = sections.pop("Usage")
    usage_head, usage_subs = chunks(usage, "### ")
    exit_status = dict(usage_subs).pop("Exit status")
    first_table = next(i for i, line in enumerate(usage_head) if line.startswith("|"))
    table_end = next(i for i in range(first_table, len(usage_head) + 1)
                     if i == len(usage_head) or not usage_head[i].startswith("|"))
    command_table = usage_head[first_table:table_end]
    conventions = usage_head[table_end:]
    command_names = {row[0].strip("`").split()[0] for row in table_rows(command_table)}

    options = sections.pop("Options for every command")
    environment = sections.pop("Environment")
    files = sections.pop("Files")
    examples = sections.pop("Examples")
    # The stack's section holds flags, and the commands that show a stack (list, explain):
    # those go with the commands.
    stack_title = next(t for t in sections if t.startswith("Stacks of layers"))
    stack_head, stack_subs = chunks(sections.pop(stack_title), "### ")
    stack_commands = [(t, b) for t, b in stack_subs if t in command_names]
    stack_options = [(t, b) for t, b in stack_subs if t not in command_names]

    out = [
        '.\\" Generated from docs/cli.md by tools/gen_manpage.py; edit those, not this file.',
        f'.TH VARNELLE 1 "" "varnelle {version}" "User Commands"',
        ".SH NAME",
        "varnelle \\- read, query and edit sectioned configuration files",
        ".SH SYNOPSIS",
        ".nf",
    ]
    for row in table_rows(command_table):
        name, _, operands = row[0].strip("`").partition(" ")
        out.append(guard("\\fBvarnelle " + escape(name) + "\\fR [\\fIOPTIONS\\fR] " + escape(operands)))
    out += ["\\fBvarnelle\\fR [\\fICOMMAND\\fR] \\fB\\-\\-help\\fR", ".fi"]
    out.append(".SH DESCRIPTION")
    out += render(preamble) + render(conventions)
    out.append(".SH COMMANDS")
    out += table(command_table)
    for title, body in list(sections.items()) + stack_commands:
        out += render(["### " + title] + body)
    out.append(".SH OPTIONS")
    out += render(options)
    out += render(["### " + stack_title] + stack_head)
    for title, body in stack_options:
        out += render(["### " + title] + body)
    out.append(".SH EXIT STATUS")
    out += render(exit_status)
    out.append(".SH ENVIRONMENT")
    out += render(environment)
    out.append(".SH FILES")
    out += render(files)
    out.append(".SH EXAMPLES")
    out += render(examples)
    out += SEE_ALSO + [""]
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
