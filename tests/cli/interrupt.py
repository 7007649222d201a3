#!/usr/bin/env python3
# Sends SIGINT, SIGTERM and SIGHUP to `varnelle set --in-place` while its temporary file
# exists, and checks that the process dies of the signal, the temporary file is gone and
# FILE is as it was; then SIGKILL, whose temporary file the next edit must remove.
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

def temporaries():
    return [n for n in os.listdir(directory) if n.startswith(".vn-")]


def stopped_with_temporary(sig=None):
    """An edit stopped while its temporary file exists (None when 20 tries all finished
    first): `sig` gets a default disposition, whatever this script inherited."""
    for attempt in range(20):
        child = subprocess.Popen([binary, "set", "--in-place", "big.ini", "s", "key7", "changed"],
                                 cwd=directory, stderr=subprocess.PIPE,
                                 preexec_fn=lambda: sig and signal.signal(sig, signal.SIG_DFL))
        while child.poll() is None:
            names = temporaries()
            if names:
                child.send_signal(signal.SIGSTOP)
                if os.path.exists(os.path.join(directory, names[0])):
                    return child
                child.send_signal(signal.SIGCONT)
        child.wait()
        with open(path, "wb") as f:  # the edit went through: start again from the original
            f.write(original)
    return None


failures = []
for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    child = stopped_with_temporary(sig)
    if child is None:
        failures.append("%s: the temporary file was never seen in 20 tries" % sig.name)
        continue
    child.send_signal(sig)
    child.send_signal(signal.SIGCONT)
    status = child.wait()
    with open(path, "rb") as f:
        now = f.read()
    if status != -sig:
        failures.append("%s: status %s, expected death by the signal; stderr %r" %
                        (sig.name, status, child.stderr.read()))
    if temporaries():
        failures.append("%s: files left: %s" % (sig.name, temporaries()))
    if now != original:
        failures.append("%s: FILE changed" % sig.name)

# SIGKILL cannot be caught: its temporary stays, and the next edit of the file removes it.
child = stopped_with_temporary()
if child is None:
    failures.append("SIGKILL: the temporary file was never seen in 20 tries")
else:
    child.kill()
    child.wait()
    left = temporaries()
    done = subprocess.run([binary, "set", "--in-place", "big.ini", "s", "key8", "changed"], cwd=directory)
    if not left or done.returncode != 0 or temporaries():
        failures.append("SIGKILL: left %s, the next edit exited %d and left %s" %
                        (left, done.returncode, temporaries()))

for f in failures:
    print(f)
sys.exit(1 if failures else 0)
