#!/usr/bin/env python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`ostlink list` reading sshd's log, beside what a person would type for the
same answer, in one run:

- a journal of ENTRIES entries (default 1,000,000), 10,000 of them sshd
  logins, made from export-format entries by systemd-journal-remote (kept in
  the build folder, so later runs start at once);
- `ostlink list --log-source JOURNAL` for a file of two device keys, one used
  (its last login far back) and one never used, so the whole journal's sshd
  entries are read back to its start;
- `journalctl --directory JOURNAL -t sshd -g 'Accepted publickey' | grep FP`, whose
  last line is the same answer;
- the largest resident set of `list`, on a tenth of the journal and on the
  whole: it should not grow with the journal.

Usage: log_bench.py OSTLINK WORKDIR [ROUNDS] [ENTRIES]. Prints medians of wall time.
"""

import base64
import datetime
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

LOGINS = 10_000
JOURNAL_REMOTE_PATHS = ("/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote")
START = datetime.datetime(2026, 10, 1, tzinfo=datetime.timezone.utc)


def key(n):
    blob = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + bytes([n]) * 32
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
    return "ssh-ed25519 " + base64.b64encode(blob).decode(), fp


USED, USED_FP = key(1)
NEVER, NEVER_FP = key(2)
OTHER_FPS = [key(10 + i)[1] for i in range(50)]


def machine_id():
    with open("/etc/machine-id") as f:
        return f.read().strip()


def export(path, entries, user):
    """Entries one second apart; every 100th an sshd login, the key asked
    about logging in at the 100th login only (far back)."""
    mid = machine_id()
    every = entries // LOGINS
    start_usec = int(START.timestamp() * 1_000_000)
    with open(path, "w") as f:
        logins = 0
        for n in range(entries):
            usec = start_usec + n * 1_000_000
            head = f"__REALTIME_TIMESTAMP={usec}\n__MONOTONIC_TIMESTAMP={n + 1}\n_BOOT_ID=0123456789abcdef0123456789abcdef\n_MACHINE_ID={mid}\n_HOSTNAME=bench\n"
            if n % every == every - 1 and logins < LOGINS:
                fp = USED_FP if logins == 100 else OTHER_FPS[logins % len(OTHER_FPS)]
                logins += 1
                f.write(head + f"SYSLOG_IDENTIFIER=sshd\n_COMM=sshd\n_UID=0\n_PID={1000 + logins}\n"
                        f"MESSAGE=Accepted publickey for {user} from 203.0.113.{logins % 250} port "
                        f"{40000 + logins % 20000} ssh2: ED25519 {fp}\n\n")
            else:
                f.write(head + f"SYSLOG_IDENTIFIER=CRON\n_COMM=cron\n_UID=0\n_PID={n % 30000}\n"
                        f"MESSAGE=pam_unix(cron:session): session opened for user nobody(uid=65534) by (uid=0) {n}\n\n")


def journal(workdir, entries, user):
    """A folder of journal files (systemd-journal-remote starts a new file
    every 50 MiB or so)."""
    folder = os.path.join(workdir, f"journal-{entries}")
    path = os.path.join(folder, "sshd.journal")
    if os.path.exists(path):
        return folder
    remote = shutil.which("systemd-journal-remote") or next(
        (p for p in JOURNAL_REMOTE_PATHS if os.access(p, os.X_OK)), None)
    if remote is None:
        sys.exit("log_bench: systemd-journal-remote is not installed (scripts/install-deps installs it)")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    text = os.path.join(workdir, "entries.export")
    started = time.monotonic()
    export(text, entries, user)
    subprocess.run([remote, f"--output={path}", text], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.unlink(text)
    size = sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder))
    print(f"made a journal of {entries:,} entries in {time.monotonic() - started:.0f} s ({size >> 20} MiB)")
    return folder


def run(argv, env, shell=False):
    """Wall time in ms, largest resident set in KiB, standard output."""
    started = time.monotonic()
    proc = subprocess.Popen(argv, shell=shell, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    out, err = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"log_bench: {argv} failed: {err.decode(errors='replace')}")
    return (time.monotonic() - started) * 1000, out.decode()


def memory(argv, env):
    """The largest resident set (KiB), which counts the pages of the
    journal's files mapped and read (page cache the kernel may drop at will),
    and the largest anonymous memory seen (KiB, sampled every millisecond):
    what the program itself holds."""
    pid = os.fork()
    if pid == 0:
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.execve(argv[0], argv, env)
    anon = 0
    while True:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("RssAnon:"):
                        anon = max(anon, int(line.split()[1]))
        except OSError:
            pass
        done, _, usage = os.wait4(pid, os.WNOHANG)
        if done == pid:
            return usage.ru_maxrss, anon
        time.sleep(0.001)


def median(times):
    return statistics.median(times)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    ostlink, workdir = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    entries = int(sys.argv[4]) if len(sys.argv) > 4 else 1_000_000
    user = subprocess.run(["id", "-un"], capture_output=True, text=True, check=True).stdout.strip()
    whole = journal(workdir, entries, user)
    tenth = journal(workdir, entries // 10, user)
    keys = os.path.join(workdir, "authorized_keys")
    with open(keys, "w") as f:
        f.write(f"{USED} a ostlink:v1,date=2026-09-01T00:00:00Z,name=Phone\n")
        f.write(f"{NEVER} b ostlink:v1,date=2026-09-01T00:00:00Z,name=Tablet\n")
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    env["TZ"] = "UTC"
    ours_argv = [ostlink, "list", "--json", "--authorized-keys", keys, "--log-source", whole]
    anchor_cmd = f"journalctl --directory {whole} -t sshd -g 'Accepted publickey' | grep -F '{USED_FP}'"

    _, out = run(ours_argv, env)
    rows = {r["device"]: r for r in json.loads(out)}
    _, anchor_out = run(anchor_cmd, env, shell=True)
    answer = anchor_out.strip().splitlines()[-1]
    got = rows["Phone"]["last_login"]
    assert got and got["address"] in answer and f"port {got['port']} " in answer, (got, answer)
    assert rows["Tablet"]["last_login"] is None and not rows["Tablet"]["log"]["cut_short"]

    ours = median([run(ours_argv, env)[0] for _ in range(rounds)])
    anchor = median([run(anchor_cmd, env, shell=True)[0] for _ in range(rounds)])
    print(f"journal of {entries:,} entries, {LOGINS:,} sshd logins, one key never used (read to the start):")
    print(f"  ostlink list --log-source      {ours:8.1f} ms")
    print(f"  journalctl -t sshd -g | grep   {anchor:8.1f} ms   ratio {ours / anchor:.2f} "
          f"(goal <= 0.5 and <= 300 ms)")
    small = memory([ostlink, "list", "--authorized-keys", keys, "--log-source", tenth], env)
    large = memory(ours_argv, env)
    print(f"  largest resident set (with the journal's mapped pages): {small[0]:,} KiB on {entries // 10:,} "
          f"entries, {large[0]:,} KiB on {entries:,}")
    print(f"  largest anonymous memory: {small[1]:,} KiB on {entries // 10:,} entries, {large[1]:,} KiB on "
          f"{entries:,}")


if __name__ == "__main__":
    main()
