#!/usr/bin/env python3
"""`varnelle lsp` end to end, as an editor sees it: a 1 MB file against a schema of 1,000
options (the file and schema of lsp_analysis_bench.cpp), through the protocol.

  lsp_server_e2e.py TOOL [CORE]

runs the server pinned to CORE (default 13) and prints:
  - diagnostics latency: from the last change of a burst of typing (5 incremental changes,
    2 ms apart) to the publishDiagnostics of that version, median and p99 over the bursts;
    beside it, as the baseline, `varnelle check --schema` of the same file on the same core
    (what finding these problems costs without the editor), interleaved with the bursts;
  - completion and hover round trips, median and p99, from the request written to the answer's
    bytes read (the client's parsing of the answer's JSON timed apart), and the same requests
    as the server times them (VARNELLE_LSP_TRACE: from the message read to the answer written);
  - the server's resident memory for the open file, over the file's size.
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

DECLARED, PER_SECTION = 1000, 100
KINDS = [("integer 1..65535, default 8080", "8443"), ("boolean, default no", "yes"),
         ("duration 1s..1h", "1min 30s"), ("one of fast safe balanced", "balanced"),
         ("text", "/srv/www/htdocs/index.html"), ("list of text, separator ,", "alpha, beta, gamma")]


def schema_text():
    out = ["[section *]\n"]
    for i in range(DECLARED):
        out.append("# Option number %d.\noption_%d = %s\n" % (i, i, KINDS[i % len(KINDS)][0]))
    return "".join(out)


def file_text():
    out, size, s = [], 0, 0
    while size < 1 << 20:
        lines = ["[section %d]\n" % s]
        for k in range(PER_SECTION):
            i = (s * PER_SECTION + k) % DECLARED
            name = ("optoin_" if k == 37 else "option_") + str(i)
            if k == 60 and i % len(KINDS) == 0:
                value = "70000"
            elif i % len(KINDS) == 4 and k % 10 == 0:
                value = "%%(option_%d)s/x" % ((i + 1) % DECLARED)
            else:
                value = KINDS[i % len(KINDS)][1]
            lines.append("%s = %s\n" % (name, value))
        chunk = "".join(lines)
        out.append(chunk)
        size += len(chunk)
        s += 1
    return "".join(out)


class Client:
    """A client of one thread: it reads the server's messages when it waits for one, so that
    no thread switch of its own adds to what it measures."""

    def __init__(self, cmd, cwd, env=None, stderr=None):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=cwd, env=env,
                                     stderr=stderr)
        self.responses, self.published, self.others = {}, {}, set()
        self.next_id = 0
        self.parse_seconds = []

    def read_one(self):
        f = self.proc.stdout
        line = f.readline()
        if not line:
            raise EOFError("the server closed its output")
        n = int(line.split(b":")[1])
        f.readline()
        raw = f.read(n)
        # The message is here once its bytes are: reading its JSON is the client's own work
        # (tens of milliseconds in Python for a list of 1,000 completions), timed apart.
        now = time.perf_counter()
        body = json.loads(raw)
        self.parse_seconds.append(time.perf_counter() - now)
        if "id" in body and "method" not in body:
            self.responses[body["id"]] = (now, body)
        elif body.get("method") == "textDocument/publishDiagnostics":
            if body["params"]["uri"].endswith("/app.ini"):
                self.published[body["params"].get("version")] = (now, body)
            else:
                self.others.add(body["params"]["uri"])

    def send(self, message):
        body = json.dumps(message).encode()
        self.proc.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.proc.stdin.flush()
        return time.perf_counter()

    def request(self, method, params):
        self.next_id += 1
        i = self.next_id
        start = self.send({"jsonrpc": "2.0", "id": i, "method": method, "params": params})
        while i not in self.responses:
            self.read_one()
        end, body = self.responses.pop(i)
        return end - start, body

    def wait_published_uri(self, uri):
        while uri not in self.others:
            self.read_one()

    def wait_published(self, version):
        while version not in self.published:
            self.read_one()
        return self.published[version]


def p99(values):
    return sorted(values)[min(len(values) - 1, int(len(values) * 0.99))]


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    tool = sys.argv[1]
    core = sys.argv[2] if len(sys.argv) > 2 else "13"
    work = tempfile.mkdtemp()
    text = file_text()
    with open(os.path.join(work, "app.schema"), "w") as f:
        f.write(schema_text())
    with open(os.path.join(work, "app.ini"), "w") as f:
        f.write(text)
    with open(os.path.join(work, ".varnelle.ini"), "w") as f:
        f.write("[files *.ini]\nschema = app.schema\n")
    uri = "file://" + os.path.join(work, "app.ini")
    # The server times each message itself (from its bytes read to its answer written).
    trace_path = os.path.join(work, "trace.log")
    trace = open(trace_path, "w")
    c = Client(["taskset", "-c", core, tool, "lsp"], work, dict(os.environ, VARNELLE_LSP_TRACE="1"), trace)
    c.request("initialize", {"rootUri": "file://" + work, "capabilities": {}})
    c.send({"jsonrpc": "2.0", "method": "initialized", "params": {}})
    time.sleep(0.2)
    before = rss_kib(c.proc.pid)
    c.send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
            "params": {"textDocument": {"uri": uri, "languageId": "ini", "version": 1, "text": text}}})
    _, first = c.wait_published(1)
    time.sleep(0.2)
    after = rss_kib(c.proc.pid)
    found = len(first["params"]["diagnostics"])
    # The memory of one more open file beside the first (the schema, the code and the
    # allocator's own pools counted once): four copies under other names.
    for k in range(4):
        other = "file://" + os.path.join(work, "copy%d.ini" % k)
        c.send({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                "params": {"textDocument": {"uri": other, "languageId": "ini", "version": 1, "text": text}}})
        c.wait_published_uri(other)
    time.sleep(0.2)
    more = rss_kib(c.proc.pid)

    version, latencies, baseline = 1, [], []
    lines = text.count("\n")
    for burst in range(30):
        line = (burst * 997) % lines
        for k in range(5):
            version += 1
            last = c.send({"jsonrpc": "2.0", "method": "textDocument/didChange", "params": {
                "textDocument": {"uri": uri, "version": version},
                "contentChanges": [{"range": {"start": {"line": line, "character": 0},
                                              "end": {"line": line, "character": 0}}, "text": "x"}]}})
            time.sleep(0.002)
        got, _ = c.wait_published(version)
        latencies.append(got - last)
        start = time.perf_counter()
        subprocess.run(["taskset", "-c", core, tool, "check", "--schema", "app.schema", "app.ini"], cwd=work,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        baseline.append(time.perf_counter() - start)

    completion, hover, completion_parse = [], [], []
    for n in range(300):
        line = (n * 131) % lines
        pos = {"textDocument": {"uri": uri}, "position": {"line": line, "character": 3}}
        completion.append(c.request("textDocument/completion", pos)[0])
        completion_parse.append(c.parse_seconds[-1])
        hover.append(c.request("textDocument/hover", pos)[0])
    c.request("shutdown", None)
    c.send({"jsonrpc": "2.0", "method": "exit"})
    c.proc.wait(timeout=30)
    trace.close()
    served = {"textDocument/completion": [], "textDocument/hover": []}
    untagged = []
    with open(trace_path) as f:
        for entry in f:
            # "varnelle lsp: message METHOD of N bytes: T ms" (before the method was
            # logged: "message of N bytes: T ms")
            words = entry.split()
            if len(words) >= 8 and words[2] == "message" and words[3] in served:
                served[words[3]].append(float(words[-2]) / 1000)
            elif len(words) == 8 and words[2] == "message" and words[3] == "of":
                untagged.append(float(words[-2]) / 1000)
    if not served["textDocument/completion"] and len(untagged) >= 602:
        # An older server: the last messages are the 300 pairs, then shutdown and exit.
        pairs = untagged[-602:-2]
        served["textDocument/completion"], served["textDocument/hover"] = pairs[0::2], pairs[1::2]

    ms = lambda v: "%.2f ms" % (v * 1000)
    med = statistics.median
    print("file %d bytes, %d lines, %d declared options, %d diagnostics" % (len(text), lines, DECLARED, found))
    print("diagnostics after the last change of a burst: median %s, p99 %s (the quiet delay included)" %
          (ms(med(latencies)), ms(p99(latencies))))
    print("baseline, varnelle check --schema of the same file: median %s; ratio %.2f" %
          (ms(med(baseline)), med(latencies) / med(baseline)))
    print("completion: median %s, p99 %s (request written to answer read, its JSON not parsed)" %
          (ms(med(completion)), ms(p99(completion))))
    print("hover:      median %s, p99 %s" % (ms(med(hover)), ms(p99(hover))))
    for method, name in (("textDocument/completion", "completion"), ("textDocument/hover", "hover")):
        if served[method]:
            print("%s in the server (message read to answer written): median %s, p99 %s" %
                  (name, ms(med(served[method])), ms(p99(served[method]))))
    print("the client's json.loads of a completion answer: median %s, p99 %s" %
          (ms(med(completion_parse)), ms(p99(completion_parse))))
    print("memory of the first open file (with the schema): %d KiB resident over %d KiB of text: %.2fx" %
          (after - before, len(text) // 1024, (after - before) * 1024 / len(text)))
    print("memory of each further open file: %d KiB resident over %d KiB of text: %.2fx" %
          ((more - after) / 4, len(text) // 1024, (more - after) / 4 * 1024 / len(text)))


if __name__ == "__main__":
    main()
