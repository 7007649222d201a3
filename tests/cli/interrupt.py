#!/usr/bin/env python3
# Sends SIGINT, SIGTERM and SIGHUP to `varnelle set --in-place` while its temporary file
# exists, and checks that the process dies of the signal, the temporary file is gone and
# FILE is as it was.
#   interrupt.py BINARY DIRECTORY
# The edit is stopped (SIGSTOP) as soon as the temporary file shows, so that the signal
# surely comes while it exists; a run where the edit finished first is tried again.
# SPDX-License-Identifier: MIT
import os
import signal
import subprocess
import sys

binary, directory = sys.argv[1], sys.argv[2]
path = os.path.join(directory, "big.ini")
with open(path, "w") as f:
    f.write("[s]\n")
    for i in range(120000):
        f.write("key%d = a value long enough to make the file take a while to write %d\n" % (i, i))
with open(path, "rb") as f:
    original = f.read()

failures = []
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    caught = False
    for attempt in range(20):
        # A default disposition for the signal, whatever this script inherited.
        child = subprocess.Popen([binary, "set", "--in-place", "big.ini", "s", "key7", "changed"],
                                 cwd=directory, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: signal.signal(sig, signal.SIG_DFL))
        temporary = None
        while child.poll() is None:
            names = [n for n in os.listdir(directory) if n.startswith(".vn-")]
            if names:
                child.send_signal(signal.SIGSTOP)
                if os.path.exists(os.path.join(directory, names[0])):
                    temporary = names[0]
                    break
                child.send_signal(signal.SIGCONT)
        if temporary is None:
            child.wait()
            with open(path, "wb") as f:  # the edit went through: start again from the original
                f.write(original)
            continue
        child.send_signal(sig)
        child.send_signal(signal.SIGCONT)
        status = child.wait()
        caught = True
        left = [n for n in os.listdir(directory) if n.startswith(".vn-")]
        with open(path, "rb") as f:
            now = f.read()
        if status != -sig:
            failures.append("%s: status %s, expected death by the signal; stderr %r" %
                            (sig.name, status, child.stderr.read()))
        if left:
            failures.append("%s: files left: %s" % (sig.name, left))
        if now != original:
            failures.append("%s: FILE changed" % sig.name)
        break
    if not caught:
        failures.append("%s: the temporary file was never seen in 20 tries" % sig.name)

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
