#!/usr/bin/env python3
"""Draws the benchmark results as SVG charts and writes docs/benchmarks.md around them.

Reads the Google Benchmark JSON files of one run (as bench/run_all.sh writes them) and the
machine.txt beside them (bench/figures.sh writes it), and writes:

    OUT/load.svg      load throughput by input size, against every peer
    OUT/lookup.svg    lookup latency in loaded structures, ours and the peers'
    OUT/memory.svg    heap held per byte of input after loading
    OUT/edit.svg      the cost of one edit against copying the data and editing in place
    DOC               the page that shows them, with the ratios and the full tables

    python3 bench/charts.py RESULTS_DIR [OUT_DIR [DOC]]
    python3 bench/charts.py --check RESULTS_DIR     fail when the files are not current

Pure Python (no plotting library): each chart is a grouped bar chart, on a logarithmic
axis where the values span orders of magnitude.
"""
import html
import json
import math
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import report  # noqa: E402  (the same loading and medians as the tables)

ROOT = pathlib.Path(__file__).resolve().parent.parent
PALETTE = ["#1f5fa8", "#6fa8dc", "#d9822b", "#7b9e3c", "#a64d79", "#8c8c8c", "#c9c9c9"]


def nice_time(ns):
    return report.fmt_time(ns)


def bar_chart(title, groups, series, values, y_label, log=False, fmt=lambda v: f"{v:.3g}"):
    """An SVG grouped bar chart. values[(group, series)] -> number (missing: no bar)."""
    width, height = 860, 420
    left, right, top, bottom = 78, 200, 44, 58
    plot_w, plot_h = width - left - right, height - top - bottom
    present = [v for v in values.values() if v is not None and v > 0]
    if not present:
        return None
    if log:
        lo = 10 ** math.floor(math.log10(min(present)))
        hi = 10 ** math.ceil(math.log10(max(present)))
        if hi == lo:
            hi = lo * 10

        def y_of(v):
            return top + plot_h - plot_h * (math.log10(v) - math.log10(lo)) / (math.log10(hi) - math.log10(lo))

        ticks = [lo * 10**k for k in range(int(round(math.log10(hi / lo))) + 1)]
    else:
        top_value = max(present) * 1.1
        step = 10 ** math.floor(math.log10(top_value))
        for m in (1, 2, 5, 10):
            if top_value / (step * m) <= 6:
                step *= m
                break
        hi = step * math.ceil(top_value / step)
        lo = 0

        def y_of(v):
            return top + plot_h - plot_h * v / hi

        ticks = [step * k for k in range(int(round(hi / step)) + 1)]

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{left}" y="24" font-size="15" font-weight="bold">{html.escape(title)}</text>',
    ]
    for t in ticks:
        y = y_of(t)
        out.append(f'<line x1="{left}" y1="{y:.1f}" x2="{left + plot_w}" y2="{y:.1f}" stroke="#e3e3e3"/>')
        out.append(f'<text x="{left - 6}" y="{y + 4:.1f}" text-anchor="end" fill="#444">{html.escape(fmt(t))}</text>')
    out.append(f'<line x1="{left}" y1="{top + plot_h}" x2="{left + plot_w}" y2="{top + plot_h}" stroke="#444"/>')
    out.append(f'<text transform="translate(16,{top + plot_h / 2:.0f}) rotate(-90)" text-anchor="middle" '
               f'fill="#444">{html.escape(y_label + (" (log scale)" if log else ""))}</text>')
    group_w = plot_w / len(groups)
    bar_w = group_w * 0.8 / len(series)
    for gi, g in enumerate(groups):
        x0 = left + gi * group_w + group_w * 0.1
        for si, s in enumerate(series):
            v = values.get((g, s))
            if v is None or v <= 0:
                continue
            y = y_of(v)
            x = x0 + si * bar_w
            out.append(f'<rect x="{x:.1f}" y="{y:.1f}" width="{bar_w - 1:.1f}" height="{top + plot_h - y:.1f}" '
                       f'fill="{PALETTE[si % len(PALETTE)]}"><title>{html.escape(f"{s}, {g}: {fmt(v)}")}</title></rect>')
        out.append(f'<text x="{left + gi * group_w + group_w / 2:.1f}" y="{top + plot_h + 18}" '
                   f'text-anchor="middle">{html.escape(g)}</text>')
    for si, s in enumerate(series):
        y = top + 8 + si * 20
        out.append(f'<rect x="{left + plot_w + 16}" y="{y}" width="12" height="12" fill="{PALETTE[si % len(PALETTE)]}"/>')
        out.append(f'<text x="{left + plot_w + 34}" y="{y + 10}">{html.escape(s)}</text>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


READ_CONTESTANTS = [
    ("Read/Varnelle/portable", "Varnelle"),
    ("Read/Varnelle/full", "Varnelle, full dialect"),
    ("Read/inih_map/portable", "inih into std::map"),
    ("Read/SimpleIni/portable", "SimpleIni"),
    ("Read/GKeyFile/portable", "GLib GKeyFile"),
    ("Read/inih_noop/portable", "inih, parse only"),
    ("Read/CopyStrings/portable", "copying the strings"),
]
READ_SIZES = ["4KB", "6.5KB", "1MB", "10MB", "100MB"]
LOOKUP_CONTESTANTS = [
    ("Varnelle", "Varnelle get (copy)"),
    ("Varnelle_pointer", "Varnelle lookup (pointer)"),
    ("Varnelle_find", "Varnelle find (view)"),
    ("inih_map", "inih std::map (pointer)"),
    ("inih_map_copy", "inih std::map (copy)"),
    ("SimpleIni", "SimpleIni GetValue"),
    ("GKeyFile", "GKeyFile get_value"),
]
LOOKUP_SIZES = ["6.5KB", "1MB", "100MB"]
EDIT_CONTESTANTS = [
    ("Set/Varnelle", "Varnelle set (new version)"),
    ("Set/StdMapCopy", "std::map: copy, then set"),
    ("Set/StdMapInPlace", "std::map: set in place"),
]
EDIT_SIZES = ["1000", "100000", "1000000"]


class Figures:
    def __init__(self, runs):
        self.r = report.Report(runs)

    def get(self, name):
        return self.r.get(name)

    def gather(self, groups, contestants, name_of, measure):
        """values[(group label, contestant label)] of every benchmark that ran."""
        values = {}
        for group, group_label in groups:
            for name, label in contestants:
                b = self.get(name_of(group, name))
                if b:
                    values[(group_label, label)] = measure(b)
        return values

    def chart(self, title, groups, contestants, name_of, measure, y_label, **options):
        groups = [g if isinstance(g, tuple) else (g, g) for g in groups]
        values = self.gather(groups, contestants, name_of, measure)
        return bar_chart(title, [label for _, label in groups], [label for _, label in contestants], values,
                         y_label, **options)

    def load(self):
        return self.chart("Loading a text: throughput by input size", READ_SIZES, READ_CONTESTANTS,
                          lambda size, name: f"{name}/{size}", lambda b: b["bytes_per_second"] / 1e6,
                          "MB/s of input", fmt=lambda v: f"{v:.0f}")

    def lookup(self):
        return self.chart("Looking up an existing option in what was loaded", LOOKUP_SIZES, LOOKUP_CONTESTANTS,
                          lambda size, name: f"Lookup/{name}/{size}", report.ns, "time per lookup", log=True,
                          fmt=nice_time)

    def memory(self):
        return self.chart("Heap held after loading, per byte of input", [s for s in READ_SIZES if s != "100MB"],
                          READ_CONTESTANTS[:5], lambda size, name: f"{name}/{size}",
                          lambda b: b["malloc_per_input_byte"], "bytes per input byte", fmt=lambda v: f"{v:.2g}")

    def edit(self):
        return self.chart("Replacing one value (options spread over sections)",
                          [(n, f"{int(n):,} options") for n in EDIT_SIZES], EDIT_CONTESTANTS,
                          lambda n, name: f"{name}/spread/{n}", report.ns, "time per edit", log=True,
                          fmt=nice_time)

    def ratio(self, numerator, denominator):
        a, b = self.get(numerator), self.get(denominator)
        return report.ns(a) / report.ns(b) if a and b else None


def page(fig, machine, charts):
    def r(x):
        if x is None:
            return "-"
        return f"{x:,.0f}" if x >= 100 else f"{x:.2f}"

    def ratio_rows(groups, ours_name, shown, peers, label=str):
        """One row per group: its label, our figure, then each peer's time over ours."""
        rows = []
        for g in groups:
            ours = fig.get(ours_name(g))
            if ours:
                rows.append([label(g), shown(ours)] + [r(fig.ratio(peer(g), ours_name(g))) for peer in peers])
        return rows

    load_rows = ratio_rows(READ_SIZES, lambda size: f"Read/Varnelle/portable/{size}",
                           lambda b: f"{b['bytes_per_second'] / 1e6:.0f}",
                           [lambda size, p=p: f"Read/{p}/portable/{size}" for p in ("inih_map", "SimpleIni", "GKeyFile")])
    lookup_rows = ratio_rows(LOOKUP_SIZES, lambda size: f"Lookup/Varnelle/{size}", lambda b: nice_time(report.ns(b)),
                             [lambda size, p=p: f"Lookup/{p}/{size}"
                              for p in ("Varnelle_pointer", "Varnelle_find", "inih_map", "SimpleIni", "GKeyFile")])
    miss_rows = ratio_rows(LOOKUP_SIZES, lambda size: f"LookupMiss/Varnelle/{size}",
                           lambda b: nice_time(report.ns(b)),
                           [lambda size, p=p: f"LookupMiss/{p}/{size}"
                            for p in ("Varnelle_find", "inih_map", "SimpleIni", "GKeyFile")])
    memory_rows = []
    for size in READ_SIZES:
        cells = []
        for name, _ in READ_CONTESTANTS[:5]:
            b = fig.get(f"{name}/{size}")
            cells.append(f"{b['malloc_per_input_byte']:.2f}" if b and "malloc_per_input_byte" in b else "-")
        if any(c != "-" for c in cells):
            memory_rows.append([size] + cells)
    edit_rows = ratio_rows(EDIT_SIZES, lambda n: f"Set/Varnelle/spread/{n}", lambda b: nice_time(report.ns(b)),
                           [lambda n, p=p: f"Set/{p}/spread/{n}" for p in ("StdMapCopy", "StdMapInPlace")],
                           label=lambda n: f"{int(n):,}")

    def table(header, rows):
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        return "\n".join(lines)

    fig.r.lines = []
    fig.r.errors()
    fig.r.edit()
    fig.r.read()
    fig.r.lookup()
    fig.r.write()
    fig.r.interp()
    fig.r.huge()
    fig.r.diff()
    fig.r.document()
    full = "\n".join(line.replace("## ", "### ", 1) if line.startswith("## ") else
                     line.replace("### ", "#### ", 1) if line.startswith("### ") else line
                     for line in fig.r.lines)

    parts = [
        "# Benchmarks",
        "",
        "<!-- Generated by bench/charts.py from the results in docs/benchmarks/results/; "
        "regenerate with bench/figures.sh. -->",
        "",
        "Figures from one run of the benchmark program (`bench/`, Google Benchmark) with its "
        "peers compiled into the same binary, so that every ratio compares two contestants of "
        "the same run on the same machine. Times are medians of the repetitions. Absolute "
        "times move with how busy the machine is (see the load below); the ratios between "
        "contestants of one group, whose repetitions are interleaved, are the figures to read.",
        "",
        "Made with:",
        "",
        "```sh",
        "bench/figures.sh",
        "```",
        "",
        "which builds the `bench` preset (`cmake --preset bench && cmake --build --preset bench -j 6`), "
        "runs `bench/run_all.sh` (each group of compared benchmarks in a process of its own, "
        "pinned to one core, repetitions interleaved at random), keeps the JSON results in "
        "[`benchmarks/results/`](benchmarks/results/) and draws the charts from them with "
        "`bench/charts.py`.",
        "",
        "The machine:",
        "",
        "```",
        machine.strip(),
        "```",
        "",
    ]
    sections = [
        ("load", "Loading",
         "`readstring` of generated texts of each size, beside inih (into a `std::map`, and "
         "parsing alone), SimpleIni and GLib's GKeyFile, and a bare copy of the same strings as "
         "a floor. Every contestant reads the same text, in the dialect all of them share; "
         "\"full dialect\" is Varnelle on a text of the same size that also uses continuation "
         "lines and the rest of its format. Each peer's time over ours (above 1: we are faster):",
         table(["size", "ours, MB/s", "inih std::map / ours", "SimpleIni / ours", "GKeyFile / ours"],
               load_rows)),
        ("lookup", "Lookup",
         "One lookup of an existing option in what each library loaded, by the size of the text "
         "loaded. `get` copies the value into its result; `lookup` returns a pointer and `find` "
         "a view. Each contestant's time over our `get`'s:",
         table(["size", "ours, get", "lookup / get", "find / get", "inih std::map / get", "SimpleIni / get",
                "GKeyFile / get"], lookup_rows)
         + "\n\nThe same for an option that the section (and `DEFAULT`) does not hold: `get` builds its "
         "`NoOption` error, `find` returns nullopt and builds nothing:\n\n"
         + table(["size", "ours, get", "find / get", "inih std::map / get", "SimpleIni / get",
                  "GKeyFile / get"], miss_rows)),
        ("memory", "Memory",
         "What the loaded structure holds on the heap, by malloc's own count, per byte of the "
         "text it was loaded from.",
         table(["size"] + [label for _, label in READ_CONTESTANTS[:5]], memory_rows)),
        ("edit", "Editing",
         "One `set` of an existing option, which returns a new parser and leaves the old one as "
         "it was, beside what the same guarantee costs with a `std::map` (copy the map, then "
         "set) and an in-place `std::map` assignment that gives no such guarantee:",
         table(["options", "ours", "copy + set / ours", "in place / ours"], edit_rows)),
    ]
    for key, title, text, extra in sections:
        if key not in charts:
            continue
        parts += [f"## {title}", "", text, "", f"![{title}](benchmarks/{key}.svg)", ""]
        if extra:
            parts += [extra, ""]
    parts += ["## All the tables", "", "Every benchmark of the run, as `bench/report.py` prints it.", "", full]
    return "\n".join(parts).rstrip() + "\n"


def load_averages(results):
    """The range of the one-minute load average that the runs recorded: how busy the machine
    was besides the benchmark."""
    loads = []
    for path in sorted(results.glob("*.json")):
        context = json.loads(path.read_text()).get("context", {})
        if context.get("load_avg"):
            loads.append(context["load_avg"][0])
    if not loads:
        return ""
    return f"Load:      one-minute load average {min(loads):.1f} to {max(loads):.1f} at the starts of the groups\n"


def main(argv):
    check = "--check" in argv[1:]
    args = [a for a in argv[1:] if a != "--check"]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    results = pathlib.Path(args[0])
    out = pathlib.Path(args[1]) if len(args) > 1 else ROOT / "docs" / "benchmarks"
    doc = pathlib.Path(args[2]) if len(args) > 2 else ROOT / "docs" / "benchmarks.md"
    runs = report.load(sorted(str(p) for p in results.glob("*.json")))
    if not runs:
        print(f"no benchmark results in {results}", file=sys.stderr)
        return 1
    machine_file = results / "machine.txt"
    machine = machine_file.read_text() if machine_file.exists() else "(not recorded)\n"
    machine += load_averages(results)
    fig = Figures(runs)
    files = {}
    charts = {}
    for key in ("load", "lookup", "memory", "edit"):
        svg = getattr(fig, key)()
        if svg:
            files[out / f"{key}.svg"] = svg
            charts[key] = svg
    files[doc] = page(fig, machine, charts)
    if check:
        stale = [str(path) for path, text in files.items() if not path.exists() or path.read_text() != text]
        if stale:
            print("not what bench/charts.py makes of the results: " + ", ".join(stale), file=sys.stderr)
            print(f"regenerate with: python3 bench/charts.py {results}", file=sys.stderr)
            return 1
        return 0
    out.mkdir(parents=True, exist_ok=True)
    for path, text in files.items():
        path.write_text(text)
    print(f"wrote {', '.join(sorted(charts))} charts to {out} and {doc}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
