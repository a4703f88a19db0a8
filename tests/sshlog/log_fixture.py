# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""sshd's log as the tests feed it to `ostlink list --log-source`: the lines
of real logins on a private sshd, laid into a journal file (made from
export-format entries by systemd-journal-remote, no journal daemon needed) or
into a text log with its rotated and gzip files, in both time stamp forms."""

import datetime
import gzip
import os
import pathlib
import shutil
import socket
import subprocess

from sshd_fixture import current_user

WAIT = 60
JOURNAL_REMOTE_PATHS = ("/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote")
BOOT_ID = "0123456789abcdef0123456789abcdef"
OTHER_MACHINE = "ffffffffffffffffffffffffffffffff"


def journal_remote():
    """systemd-journal-remote, or None (Debian's package of that name has it)."""
    found = shutil.which("systemd-journal-remote")
    if found:
        return found
    return next((p for p in JOURNAL_REMOTE_PATHS if os.access(p, os.X_OK)), None)


def machine_id():
    try:
        return pathlib.Path("/etc/machine-id").read_text().strip() or None
    except OSError:
        return None


def host_name():
    return socket.gethostname()


def login(sshd, key, host=None):
    """A real login with `key`; the lines sshd logged for it (the messages
    of "Accepted ..." lines, in order)."""
    before = len(sshd.log().splitlines())
    r = subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", str(sshd.port),
         f"{current_user()}@{host or sshd.host}", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    lines = [l.strip() for l in sshd.log().splitlines()[before:] if l.startswith("Accepted ")]
    return r.returncode, lines


class Entry:
    """One log entry: when, which process, what it says, who wrote it."""

    def __init__(self, time, message, pid=812, tag="sshd", uid=0, comm=None, machine=None, host=None):
        self.time = time              # a datetime in UTC
        self.message = message
        self.pid = pid
        self.tag = tag                # SYSLOG_IDENTIFIER, or the text log's tag
        self.uid = uid
        self.comm = comm or tag
        self.machine = machine        # None: this machine
        self.host = host or host_name()


def write_journal(path, entries):
    """A journal file of `entries` as journald would have written them."""
    export = pathlib.Path(str(path) + ".export")
    blocks = []
    for n, e in enumerate(sorted(entries, key=lambda e: e.time)):
        usec = int(e.time.timestamp() * 1_000_000)
        fields = {
            "__REALTIME_TIMESTAMP": usec,
            "__MONOTONIC_TIMESTAMP": 1000 + n,
            "_BOOT_ID": BOOT_ID,
            "_MACHINE_ID": e.machine or machine_id() or OTHER_MACHINE,
            "_HOSTNAME": e.host,
            "SYSLOG_IDENTIFIER": e.tag,
            "_COMM": e.comm,
            "_UID": e.uid,
            "_GID": e.uid,
            "_PID": e.pid,
            "MESSAGE": e.message,
        }
        blocks.append("".join(f"{k}={v}\n" for k, v in fields.items()))
    export.write_text("\n".join(blocks) + "\n")
    r = subprocess.run([journal_remote(), f"--output={path}", str(export)], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    return path


def stamp(time, form):
    if form == "classic":
        return f"{time:%b} {time.day:2d} {time:%H:%M:%S}"
    return time.strftime("%Y-%m-%dT%H:%M:%S.%f+00:00")


def syslog_text(entries, form):
    return "".join(f"{stamp(e.time, form)} {e.host} {e.tag}[{e.pid}]: {e.message}\n"
                   for e in sorted(entries, key=lambda e: e.time))


def write_text_logs(base, parts, form):
    """`parts` newest first: the log itself, then "log.1", then "log.2.gz", ..."""
    base = pathlib.Path(base)
    for n, entries in enumerate(parts):
        text = syslog_text(entries, form)
        if n == 0:
            base.write_text(text)
        elif n == 1:
            pathlib.Path(f"{base}.1").write_text(text)
        else:
            with gzip.open(f"{base}.{n}.gz", "wt") as f:
                f.write(text)
    return base


def utc(days_ago=0.0, now=None):
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return (now - datetime.timedelta(days=days_ago)).replace(microsecond=0)
