#!/usr/bin/env python3
"""Prints the benchmark figures as ratios against their baselines, with the targets.

Reads Google Benchmark JSON files (as bench/run_all.sh writes them) and uses the median of
the repetitions where there are several, else the single run.

    python3 bench/report.py results/*.json
"""
import json
import re
import sys

SUFFIX = re.compile(r"/(iterations|min_time|repeats|threads):[^/]*|/manual_time")


def load(paths):
    runs, medians = {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            name = SUFFIX.sub("", b.get("run_name", b["name"]))
            if b.get("error_occurred"):
                runs[name] = dict(b, error=True)
                continue
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians[name] = b
            else:
                runs.setdefault(name, b)
    runs.update(medians)
    return runs


UNIT = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def ns(b):
    return b["real_time"] * UNIT[b.get("time_unit", "ns")]


def fmt_time(t):
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t:.3g} ns"


def verdict(ok):
    return "met" if ok else "MISSED"


class Report:
    def __init__(self, runs):
        self.runs = runs
        self.lines = []

    def get(self, name):
        b = self.runs.get(name)
        if b is None or b.get("error"):
            return None
        return b

    def out(self, line=""):
        self.lines.append(line)

    def table(self, header, rows):
        self.out("| " + " | ".join(header) + " |")
        self.out("|" + "---|" * len(header))
        for r in rows:
            self.out("| " + " | ".join(r) + " |")
        self.out()

    def errors(self):
        bad = [n for n, b in self.runs.items() if b.get("error")]
        if bad:
            self.out("Benchmarks that reported an error: " + ", ".join(sorted(bad)))
            self.out()

    def edit(self):
        self.out("## set (replace the value of an existing option)")
        rows = []
        for layout in ("one_section", "spread"):
            for n in ("1000", "100000", "1000000"):
                ours = self.get(f"Set/Varnelle/{layout}/{n}")
                copy = self.get(f"Set/StdMapCopy/{layout}/{n}")
                inplace = self.get(f"Set/StdMapInPlace/{layout}/{n}")
                if not ours:
                    continue
                rows.append([layout, n, fmt_time(ns(ours)),
                             fmt_time(ns(copy)) if copy else "-",
                             f"{ns(copy) / ns(ours):.0f}x faster" if copy else "-",
                             fmt_time(ns(inplace)) if inplace else "-",
                             f"{ns(ours) / ns(inplace):.2f}" if inplace else "-"])
        self.table(["layout", "N", "ours", "std::map copy+set", "ours vs copy+set", "std::map in place",
                    "ours / in place"], rows)
        rows = []
        for layout in ("one_section", "spread"):
            for label, ours_name, ref_name in (("random keys", "Varnelle", "StdMapInPlace"),
                                               ("16 hot keys", "VarnelleHotKey", "StdMapInPlaceHotKey")):
                small = self.get(f"Set/{ours_name}/{layout}/1000")
                big = self.get(f"Set/{ours_name}/{layout}/1000000")
                ref_small = self.get(f"Set/{ref_name}/{layout}/1000")
                ref_big = self.get(f"Set/{ref_name}/{layout}/1000000")
                if small and big:
                    r = ns(big) / ns(small)
                    ref = f"{ns(ref_big) / ns(ref_small):.2f}" if ref_small and ref_big else "-"
                    rows.append([layout, label, fmt_time(ns(small)), fmt_time(ns(big)), f"{r:.2f}", ref,
                                 verdict(r <= 3)])
        self.table(["set scaling", "keys", "ours N=1,000", "ours N=1,000,000", "ratio (target <= 3)",
                    "std::map in place, same ratio", ""], rows)

        self.out("## get")
        rows = []
        for kind in ("existing", "fallback", "missing"):
            for layout in ("one_section", "spread"):
                for n in ("1000", "100000", "1000000"):
                    ours = self.get(f"Get/Varnelle/{kind}/{layout}/{n}")
                    copy = self.get(f"Get/StdMapCopy/{kind}/{layout}/{n}")
                    ptr = self.get(f"Get/StdMapPointer/{kind}/{layout}/{n}")
                    if not (ours and copy):
                        continue
                    r = ns(ours) / ns(copy)
                    target = verdict(r <= 1.25) if kind == "existing" else "(no target)"
                    rows.append([kind, layout, n, fmt_time(ns(ours)), fmt_time(ns(copy)),
                                 fmt_time(ns(ptr)) if ptr else "-", f"{r:.2f}",
                                 f"{ns(ours) / ns(ptr):.2f}" if ptr else "-", target])
        self.table(["key", "layout", "N", "ours", "std::map (copy)", "std::map (pointer)", "ours / copy",
                    "ours / pointer", "target ours/copy <= 1.25"], rows)

    def read(self):
        self.out("## readstring and peers")
        structured = ["Read/inih_map/portable", "Read/SimpleIni/portable", "Read/GKeyFile/portable"]
        others = ["Read/inih_noop/portable", "Read/CopyStrings/portable"]
        for size in ("4KB", "6.5KB", "1MB", "10MB", "100MB"):
            rows = []
            for base in ["Read/Varnelle/full", "Read/Varnelle/portable"] + structured + others:
                b = self.get(f"{base}/{size}")
                if not b:
                    continue
                rows.append([base.split("/", 1)[1], fmt_time(ns(b)), f"{b['bytes_per_second'] / 1e6:.0f}",
                             f"{b['files_per_s']:.0f}", f"{b['heap_per_input_byte']:.2f}",
                             f"{b['malloc_per_input_byte']:.2f}",
                             f"{b['allocations']:.0f}" if "allocations" in b else "-",
                             fmt_time(b["destroy_ms"] * 1e6) if "destroy_ms" in b else "-"])
            if not rows:
                continue
            self.out(f"### {size}")
            self.table(["contestant", "load time", "MB/s", "files/s", "heap B / input B", "malloc B / input B",
                        "operator new calls", "destroy time (untimed)"], rows)
            peers = [(p, self.get(f"{p}/{size}")) for p in structured]
            peers = [(p, b) for p, b in peers if b]
            if not peers:
                continue
            best_name, best = min(peers, key=lambda pb: ns(pb[1]))
            least_name, least = min(peers, key=lambda pb: pb[1]["malloc_per_input_byte"])
            rows = []
            for ours_name in ("Read/Varnelle/full", "Read/Varnelle/portable"):
                ours = self.get(f"{ours_name}/{size}")
                if not ours:
                    continue
                r = ns(best) / ns(ours)
                rows.append([ours_name.split("/")[-1] + " speed", best_name.split("/")[1], f"{r:.2f}x",
                             f">= 2: {verdict(r >= 2)}"])
                heap = ours["malloc_per_input_byte"]
                if size == "10MB":
                    rows.append([ours_name.split("/")[-1] + " malloc B/B", least_name.split("/")[1],
                                 f"{heap:.2f} vs {least['malloc_per_input_byte']:.2f}",
                                 f"<= 2.0 and below every peer: "
                                 f"{verdict(heap <= 2.0 and heap < least['malloc_per_input_byte'])}"])
            self.table(["ours", "best structured peer", "figure", "target"], rows)

    def lookup(self):
        self.out("## lookups in a loaded structure vs the peers'")
        peers = (("Varnelle_pointer", "ours, lookup (pointer)"), ("inih_map", "inih std::map (pointer)"),
                 ("inih_map_copy", "inih std::map (copy)"), ("SimpleIni", "SimpleIni GetValue (pointer)"),
                 ("GKeyFile", "g_key_file_get_value (copy + g_free)"))
        for size in ("6.5KB", "1MB", "100MB"):
            for group, what in (("Lookup", "existing keys"), ("LookupMiss", "missing options")):
                ours = self.get(f"{group}/Varnelle/{size}")
                if not ours:
                    continue
                rows = [["ours, get (copy, or the error)", fmt_time(ns(ours)), "1.00", ""]]
                for peer, label in peers:
                    b = self.get(f"{group}/{peer}/{size}")
                    if b:
                        r = ns(b) / ns(ours)
                        rows.append([label, fmt_time(ns(b)), f"{r:.2f}",
                                     f"get <= GKeyFile: {verdict(r >= 1)}" if peer == "GKeyFile" else ""])
                self.out(f"### {size}, {what}")
                self.table(["contestant", "time", "its time / our get's", ""], rows)

    def write(self):
        self.out("## to_string and peers")
        for size in ("4KB", "10MB"):
            ours = self.get(f"Write/Varnelle/{size}")
            if not ours:
                continue
            rows = []
            best = None
            for name in ("Varnelle", "GKeyFile", "SimpleIni"):
                b = self.get(f"Write/{name}/{size}")
                if not b:
                    continue
                mbs = b["bytes_per_second"] / 1e6
                rows.append([name, fmt_time(ns(b)), f"{mbs:.0f}", f"{b['output_bytes']:.0f}"])
                if name != "Varnelle" and (best is None or mbs > best[1]):
                    best = (name, mbs)
            self.out(f"### {size}")
            self.table(["contestant", "time", "MB/s of output", "output bytes"], rows)
            if best:
                r = ours["bytes_per_second"] / 1e6 / best[1]
                target = verdict(r >= 2) if size == "10MB" else "(no target)"
                self.out(f"ours / faster peer ({best[0]}) in MB/s: {r:.2f} (target >= 2: {target})")
                self.out()

    def interp(self):
        ours = self.get("Interp/Varnelle/10refs_2deep")
        hand = self.get("Interp/ByHand/10refs_2deep")
        if ours and hand:
            self.out("## interpolatingAccess, 10 references two levels deep")
            self.table(["contestant", "time", "ratio to by hand"],
                       [["interpolatingAccess", fmt_time(ns(ours)), f"{ns(ours) / ns(hand):.2f}"],
                        ["21 gets + concatenation by hand", fmt_time(ns(hand)), "1.00"]])

    def huge(self):
        rows = []
        for name in ("Huge/Sections_1M", "Huge/ContinuationLines_1M", "Huge/OneLine_100MB"):
            b = self.runs.get(name)
            if b is None:
                continue
            if b.get("error"):
                rows.append([name, "FAILED: " + b.get("error_message", ""), "-", "-"])
            else:
                rows.append([name, fmt_time(ns(b)), f"{b['bytes_per_second'] / 1e6:.0f}",
                             f"{b['heap_per_input_byte']:.2f}"])
        if rows:
            self.out("## extreme shapes through readstring")
            self.table(["case", "time", "MB/s", "heap B / input B"], rows)

    def diff(self):
        rows = []
        for n in ("10000", "100000", "1000000"):
            shared = self.get(f"Diff/Shared/{n}")
            copies = self.get(f"Diff/IndependentCopies/{n}")
            if not (shared and copies):
                continue
            r = ns(copies) / ns(shared)
            target = verdict(r >= 1000) if n == "1000000" else "(no target)"
            rows.append([n, fmt_time(ns(shared)), fmt_time(ns(copies)), f"{r:.0f}x", target])
        if rows:
            self.out("## diff: one set apart (shared) vs two loads of one text (nothing shared)")
            self.table(["options", "shared", "independent copies", "copies / shared", "target >= 1000x"], rows)

    def document(self):
        rows = []
        for size in ("4KB", "1MB", "10MB"):
            ours = self.get(f"Document/Parse/Document/{size}")
            base = self.get(f"Document/Parse/readstring/{size}")
            if not (ours and base):
                continue
            r = ns(ours) / ns(base)
            rows.append([size, fmt_time(ns(base)), fmt_time(ns(ours)), f"{r:.2f}", verdict(r <= 1.3)])
        if rows:
            self.out("## Document::parse beside readstring")
            self.table(["size", "readstring", "Document::parse", "ratio", "target <= 1.3"], rows)
        rows = []
        for size in ("1MB", "10MB"):
            parse = self.get(f"Document/Parse/Document/{size}")
            for kind in ("set_existing", "set_new", "remove_option"):
                edit = self.get(f"Document/Edit/{kind}/{size}")
                if not (parse and edit):
                    continue
                r = ns(edit) / ns(parse)
                target = verdict(r <= 0.2) if size == "10MB" else "(no target)"
                rows.append([size, kind, fmt_time(ns(edit)), fmt_time(ns(parse)), f"1/{1 / r:.0f}", target])
        if rows:
            self.out("## one Document edit beside parsing the document")
            self.table(["size", "edit", "edit time", "parse time", "edit / parse", "target <= 1/5"], rows)


def main(paths):
    r = Report(load(paths))
    r.errors()
    r.edit()
    r.read()
    r.lookup()
    r.write()
    r.interp()
    r.huge()
    r.diff()
    r.document()
    print("\n".join(r.lines))


if __name__ == "__main__":
    main(sys.argv[1:])
