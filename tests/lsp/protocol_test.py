#!/usr/bin/env python3
"""Drives `varnelle lsp` with recorded JSON-RPC exchanges and compares what it answers.

Each exchanges/NAME.json holds:
  "send":   the steps, in order: a message (an object, framed here), {"raw": TEXT} sent
            byte for byte (each character below U+0100 one byte, so "\\u00ff" is the byte
            0xFF), {"sleep": SECONDS}, {"close": true} to close the server's input there, {"burst": [MESSAGE...]} sent in
            one write, as a client sends the changes of fast typing;
  "expect": messages the server must send: responses (with "id") are matched in order
            against its responses; notifications against its notifications of the same
            method, in order, others between them allowed;
  "limits": {METHOD: N}: at most N notifications of METHOD;
  "status": the exit status (default 0);
  "stderr": a regular expression the server's log must match.
An expected value matches when it is equal, an expected object's keys are a subset of the
actual one's with matching values, a list matches element by element with the same length,
and a string "~RE" matches any string RE finds a match in. In a message to send, the
object {"$text": [PART...]} is the concatenation of its parts, a part [TEXT, N] being TEXT
repeated N times; "$ROOT" in a string is the directory of the exchanges.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def expand(value, root):
    if isinstance(value, dict):
        if set(value) == {"$text"}:
            out = []
            for part in value["$text"]:
                out.append(part[0] * part[1] if isinstance(part, list) else part)
            return "".join(out).replace("$ROOT", root)
        return {k: expand(v, root) for k, v in value.items()}
    if isinstance(value, list):
        return [expand(v, root) for v in value]
    if isinstance(value, str):
        return value.replace("$ROOT", root)
    return value


def frame(message):
    body = json.dumps(message, ensure_ascii=False).encode("utf-8")
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def matches(expected, actual, path="$"):
    """None when `actual` matches `expected`, else where it differs."""
    if isinstance(expected, str) and expected.startswith("~"):
        if isinstance(actual, str) and re.search(expected[1:], actual):
            return None
        return "%s: %r does not match /%s/" % (path, actual, expected[1:])
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return "%s: expected an object, got %r" % (path, actual)
        for k, v in expected.items():
            if k not in actual:
                return "%s: no key %r in %s" % (path, k, json.dumps(actual)[:300])
            problem = matches(v, actual[k], path + "." + k)
            if problem:
                return problem
        return None
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return "%s: expected %d elements, got %s" % (path, len(expected), json.dumps(actual)[:300])
        for i, (e, a) in enumerate(zip(expected, actual)):
            problem = matches(e, a, "%s[%d]" % (path, i))
            if problem:
                return problem
        return None
    if expected != actual or type(expected) is not type(actual) and not (
            isinstance(expected, (int, float)) and isinstance(actual, (int, float))):
        return "%s: expected %r, got %r" % (path, expected, actual)
    return None


def read_messages(data):
    """The messages of the server's output; raises ValueError on a bad frame."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep:
            raise ValueError("output ends inside a header: %r" % data[:100])
        m = re.fullmatch(rb"Content-Length: (\d+)", head)
        if not m:
            raise ValueError("bad header %r" % head[:100])
        n = int(m.group(1))
        if len(rest) < n:
            raise ValueError("output ends inside a body")
        out.append(json.loads(rest[:n].decode("utf-8")))
        data = rest[n:]
    return out


def run_case(tool, path):
    with open(path, encoding="utf-8") as f:
        case = json.load(f)
    root = os.path.join(HERE, "exchanges")
    case["expect"] = expand(case.get("expect", []), root)
    proc = subprocess.Popen([tool, "lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=root)

    def feed():
        try:
            for step in case["send"]:
                if "sleep" in step and len(step) == 1:
                    time.sleep(step["sleep"])
                elif "close" in step and len(step) == 1:
                    break
                elif "burst" in step and len(step) == 1:
                    proc.stdin.write(b"".join(frame(expand(m, root)) for m in step["burst"]))
                    proc.stdin.flush()
                elif "raw" in step and len(step) == 1:
                    proc.stdin.write(expand(step["raw"], root).encode("latin-1"))
                    proc.stdin.flush()
                else:
                    proc.stdin.write(frame(expand(step, root)))
                    proc.stdin.flush()
        except BrokenPipeError:
            pass
        finally:
            try:
                proc.stdin.close()
            except BrokenPipeError:
                pass

    writer = threading.Thread(target=feed)
    writer.start()
    err = []
    reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
    reader.start()
    out = proc.stdout.read()
    writer.join()
    reader.join()
    try:
        status = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        return ["the server did not exit"]
    stderr = err[0].decode("utf-8", "replace")
    problems = []
    try:
        messages = read_messages(out)
    except ValueError as e:
        return [str(e)]
    if status != case.get("status", 0):
        problems.append("exit status %d, expected %d; log:\n%s" % (status, case.get("status", 0), stderr[-2000:]))
    if "stderr" in case and not re.search(case["stderr"], stderr):
        problems.append("log does not match /%s/:\n%s" % (case["stderr"], stderr[-2000:]))
    responses = [m for m in messages if "id" in m and "method" not in m]
    expected_responses = [m for m in case.get("expect", []) if "id" in m]
    if len(responses) != len(expected_responses):
        problems.append("%d responses, expected %d: %s" % (len(responses), len(expected_responses),
                                                           json.dumps(responses)[:1500]))
    for e, a in zip(expected_responses, responses):
        problem = matches(e, a)
        if problem:
            problems.append("response %s: %s" % (json.dumps(e.get("id")), problem))
    by_method = {}
    for m in messages:
        if "method" in m:
            by_method.setdefault(m["method"], []).append(m)
    cursor = {}
    for e in case.get("expect", []):
        if "id" in e:
            continue
        candidates = by_method.get(e["method"], [])
        i = cursor.get(e["method"], 0)
        while i < len(candidates) and matches(e, candidates[i]):
            i += 1
        if i == len(candidates):
            last = candidates[-1] if candidates else None
            problems.append("no %s notification matches %s; last one: %s" % (
                e["method"], json.dumps(e)[:500], json.dumps(last)[:800]))
        cursor[e["method"]] = i + 1
    for method, most in case.get("limits", {}).items():
        n = len(by_method.get(method, []))
        if n > most:
            problems.append("%d %s notifications, at most %d expected" % (n, method, most))
    return problems


def main():
    tool = sys.argv[1]
    names = sys.argv[2:] or sorted(n[:-5] for n in os.listdir(os.path.join(HERE, "exchanges"))
                                   if n.endswith(".json"))
    failed = 0
    for name in names:
        problems = run_case(tool, os.path.join(HERE, "exchanges", name + ".json"))
        print("%s %s" % ("ok  " if not problems else "FAIL", name))
        for p in problems:
            print("    " + p)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
