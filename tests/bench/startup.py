#!/usr/bin/env python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""What a command costs before it does anything: `ostlink inspect` of a
pairing code beside `ssh-keygen -l -f` of one key, the smallest job of each,
side by side in one run. Both read a few hundred bytes and print a line, so
the difference is start-up (threads, libraries).

Usage: startup.py OSTLINK [ROUNDS]. Prints medians of wall and CPU time.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=30, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def measure(name, argv, rounds):
    runs = [timed(argv) for _ in range(rounds)]
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    print(f"  {name:<28} wall {wall * 1000:7.2f} ms  cpu {cpu * 1000:7.2f} ms")
    return wall, cpu


def main():
    ostlink = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    testkit = os.path.join(os.path.dirname(ostlink), "tests", "ostlink_testkit")
    work = tempfile.mkdtemp(prefix="ostlink-bench-", dir="/tmp")
    try:
        key = os.path.join(work, "id")
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", key], check=True,
                       stdin=subprocess.DEVNULL, timeout=60)
        code = subprocess.run([testkit, "pairing-code", "127.0.0.1", "22", "alice", "11" * 32,
                               "SHA256:" + "A" * 43], capture_output=True, text=True, timeout=30)
        if code.returncode != 0:
            raise RuntimeError(f"no pairing code: {code.stderr.strip()}")
        print(f"start-up ({rounds} rounds, median):")
        ours = measure("ostlink inspect CODE", [ostlink, "inspect", code.stdout.strip()], rounds)
        theirs = measure("ssh-keygen -l -f KEY.pub", [shutil.which("ssh-keygen"), "-l", "-f", key + ".pub"], rounds)
        print(f"  ratio ostlink / ssh-keygen: wall {ours[0] / theirs[0]:.2f}, cpu {ours[1] / theirs[1]:.2f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
