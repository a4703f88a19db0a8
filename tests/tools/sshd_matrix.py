#!/usr/bin/env python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""ostlink against every OpenSSH release in a folder of sources.

Each openssh-*.tar.gz of OPENSSH_SOURCES is built once into the cache
(tests/tools/build-openssh; keyed by the tarball's hash, reused), and its
private sshd then judges, each part on an sshd of its own:

  pairing   a whole pairing, `ostlink request` as the phone, whose key the
            file already holds on a line with a UTC expiry-time (which
            releases before 9.1 refuse whole, so "already present" must not
            answer for it); the enrolled key then logs in;
  expiry    a window killed with SIGKILL: its temporary line has the form
            that release reads, the key logs in before the deadline and is
            refused after it;
  table     the differential table of tests/store/test_sshd_table.py (its
            fixed spellings and a few hundred generated lines);
  campaign  a differential campaign of LINES lines (>= 2,000);
  removals  `remove` of every spelling that release admits, judged by its
            own answers;
  guard     the lock-out guard table inside an SSH session, judged the same.

ostlink is told each sshd's release. One row a release; the exit status is 1
on any failure or disagreement, 2 without sources.

Usage: sshd_matrix.py OSTLINK TESTKIT [--releases 8.0p1,9.0p1] [--lines N] [--jobs N]
"""

import argparse
import calendar
import concurrent.futures
import os
import pathlib
import re
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ElementTree

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent
sys.path.insert(0, str(TESTS))
sys.path.insert(0, str(TESTS / "serve"))
sys.path.insert(0, str(TESTS / "store"))

import sshd_differential as differential  # noqa: E402
from test_sshd_table import TABLE_LINES  # noqa: E402
from serve_window import WAIT, Phone, Window, seed_from_code, ssh_login, wait_for  # noqa: E402
from sshd_fixture import openssh_builds, openssh_sources, start_sshd  # noqa: E402

HOW_TO_GET_SOURCES = """\
sshd-matrix needs OpenSSH's sources: OPENSSH_SOURCES=DIR, a folder of
openssh-X.YpZ.tar.gz release tarballs of OpenSSH portable (with `configure`
generated, as released). Fetch the releases you want to test from OpenSSH's
portable release archive, check them against their published signatures,
and run:  make sshd-matrix OPENSSH_SOURCES=DIR"""

EXPIRY_TTL = 4
TABLE_TEST = TESTS / "store" / "test_sshd_table.py"


class Part:
    def __init__(self):
        self.ok = False
        self.note = ""

    def cell(self):
        return ("passed" if self.ok else "FAILED") + (f" ({self.note})" if self.note else "")


def release_text(build):
    return ".".join(str(n) for n in build.release)


def serve_env(window, build):
    env = dict(window.env, **differential.release_env(build.release))
    return env


def pairing(ostlink, build, work):
    """A whole pairing: serve checks the private sshd, the phone asks, serve
    approves (--yes), and the enrolled key then logs in."""
    part = Part()
    sshd = start_sshd(work, build=build)
    w = Window(ostlink, work, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    w.env = serve_env(w, build)
    phone = Phone(ostlink, work)
    key_only = " ".join(phone.public_line.split()[:2])
    sshd.authorized_keys.write_text(f'expiry-time="20991231Z" {key_only} old copy\n')
    try:
        w.popen()
        req = phone.request(w.code())
        status = w.wait_exit()
        out, err = req.communicate(timeout=WAIT)
        if status != 0 or req.returncode != 0:
            part.note = f"serve {status}, request {req.returncode}: {(w.stderr() + err).strip()[-300:]}"
            return part
        login, _, login_err = ssh_login(sshd, phone.public_path.with_suffix(""))
        if login == 255:
            part.note = "the enrolled key does not log in: " + login_err.strip()[-200:]
            return part
        part.ok = True
        return part
    finally:
        phone.stop()
        w.stop()
        sshd.stop()


def temporary_key(testkit, directory, code):
    path = directory / "temporary_key"
    r = subprocess.run([str(testkit), "private-key", seed_from_code(code)], capture_output=True, text=True,
                       timeout=WAIT, stdin=subprocess.DEVNULL)
    if r.returncode != 0:
        raise RuntimeError(r.stderr)
    path.write_text(r.stdout)
    os.chmod(path, 0o600)
    return path


def expiry(ostlink, testkit, build, work):
    """The end of a window killed with SIGKILL: only sshd's own reading of
    the line's expiry-time can end the key now."""
    part = Part()
    sshd = start_sshd(work, build=build)
    w = Window(ostlink, work, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    w.env = serve_env(w, build)
    try:
        w.popen(ttl=EXPIRY_TTL)
        code = w.code()
        line = w.restricted_line()
        stamp = re.search(r'expiry-time="(\d{14})(Z?)"', line)
        want_utc = build.release >= (9, 1)
        if not stamp or (stamp.group(2) == "Z") != want_utc:
            part.note = "expiry-time not in the form this release reads: " + line[:80]
            return part
        form = "%Y%m%d%H%M%S"
        parsed = time.strptime(stamp.group(1), form)
        deadline = calendar.timegm(parsed) if want_utc else time.mktime(parsed)
        key = temporary_key(testkit, work, code)
        before, _, err = ssh_login(sshd, key)
        if before == 255:
            part.note = "refused before the deadline: " + err.strip()[-200:]
            return part
        os.kill(w.pid, signal.SIGKILL)
        w.wait_exit()
        wait_for(lambda: time.time() >= deadline + 1.5, "the end of the window", timeout=WAIT)
        after, _, err = ssh_login(sshd, key)
        if after != 255 or line not in sshd.authorized_keys.read_text():
            part.note = "still logs in after the deadline" if after != 255 else "the line went away"
            return part
        part.ok = True
        part.note = "Z" if want_utc else "local"
        return part
    finally:
        w.stop()
        sshd.stop()


def table_tests(ostlink, testkit, build, work):
    """tests/store/test_sshd_table.py against this release: (table, removals,
    guard) parts, from its JUnit report."""
    report = work / "table.xml"
    env = dict(os.environ, OSTLINK_BIN=str(ostlink), OSTLINK_TESTKIT=str(testkit), OSTLINK_SSHD_BUILD=build.name
               .removeprefix("openssh-"), PYTHONDONTWRITEBYTECODE="1")
    r = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--junitxml={report}",
                        "--basetemp", str(work / "pytest"), str(TABLE_TEST)], env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=900)
    parts = {"table": Part(), "removals": Part(), "guard": Part()}
    counts = {k: [0, 0] for k in parts}
    spellings = None
    if report.exists():
        for case in ElementTree.parse(report).iter("testcase"):
            name = case.get("name", "")
            for prop in case.iter("property"):
                if prop.get("name") == "spellings":
                    spellings = prop.get("value")
            kind = "table" if name.startswith("test_list") else "removals" if "remove" in name else "guard"
            counts[kind][1] += 1
            if case.find("failure") is None and case.find("error") is None and case.find("skipped") is None:
                counts[kind][0] += 1
    for kind, part in parts.items():
        passed, total = counts[kind]
        part.ok = total > 0 and passed == total
        part.note = f"{passed}/{total}"
        if part.ok and kind == "table":
            part.note = f"{TABLE_LINES} lines"
        elif part.ok and kind == "removals" and spellings:
            part.note = f"{spellings} spellings"
        elif part.ok and kind == "guard":
            part.note = f"{total} cases"
    if r.returncode != 0:
        parts["table"].note += " " + r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    return parts, r.stdout


def one_release(ostlink, testkit, build, lines, seed):
    started = time.monotonic()
    row = {"release": release_text(build)}
    log = []
    with tempfile.TemporaryDirectory(prefix=f"ostlink-matrix-{release_text(build)}-") as d:
        base = pathlib.Path(d)
        for name, run in (("pairing", lambda w: pairing(ostlink, build, w)),
                          ("expiry", lambda w: expiry(ostlink, testkit, build, w))):
            work = base / name
            work.mkdir()
            try:
                row[name] = run(work)
            except Exception as e:  # a part that broke is a failed part, not a broken matrix
                row[name] = Part()
                row[name].note = f"{type(e).__name__}: {e}"[:300]
        work = base / "table"
        work.mkdir()
        parts, out = table_tests(ostlink, testkit, build, work)
        row.update(parts)
        if not all(p.ok for p in parts.values()):
            log.append(out[-4000:])
        try:
            judged, disagreements = differential.run(ostlink, testkit, lines, seed, log=log.append, build=build)
        except Exception as e:
            judged, disagreements = 0, [None]
            log.append(f"campaign: {type(e).__name__}: {e}")
        row["lines"] = judged
        row["disagreements"] = len(disagreements)
    row["seconds"] = time.monotonic() - started
    row["log"] = log
    return row


def passed(row, lines):
    return (all(row[k].ok for k in ("pairing", "expiry", "table", "removals", "guard"))
            and row["disagreements"] == 0 and row["lines"] >= lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("ostlink")
    parser.add_argument("testkit")
    parser.add_argument("--releases", default="", help="comma-separated, e.g. 8.0p1,10.2p1 (default: all)")
    parser.add_argument("--lines", type=int, default=2000)
    parser.add_argument("--seed", type=int, default=18)
    parser.add_argument("--jobs", type=int, default=2, help="releases judged at once")
    args = parser.parse_args()
    folder, why = openssh_sources()
    if folder is None:
        print(f"sshd-matrix: {why}\n\n{HOW_TO_GET_SOURCES}", file=sys.stderr)
        sys.exit(2)
    started = time.monotonic()
    names = [n for n in args.releases.replace(" ", ",").split(",") if n]
    builds, why = openssh_builds(names or None)
    if not builds:
        print(f"sshd-matrix: {why}", file=sys.stderr)
        sys.exit(2)
    built = time.monotonic() - started
    print(f"sshd-matrix: {len(builds)} releases ready in {built:.0f} s: {', '.join(b.name for b in builds)}",
          flush=True)
    ostlink, testkit = pathlib.Path(args.ostlink).resolve(), pathlib.Path(args.testkit).resolve()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        rows = list(pool.map(lambda b: one_release(ostlink, testkit, b, args.lines, args.seed), builds))
    header = ("release", "pairing", "expiry", "table", "campaign lines", "disagreements", "removals", "guard",
              "seconds")
    table = [header] + [(r["release"], r["pairing"].cell(), r["expiry"].cell(), r["table"].cell(), str(r["lines"]),
                         str(r["disagreements"]), r["removals"].cell(), r["guard"].cell(), f"{r['seconds']:.0f}")
                        for r in rows]
    widths = [max(len(t[i]) for t in table) for i in range(len(header))]
    for r in rows:
        for entry in r["log"]:
            if "disagree" in entry or "FAILED" in entry or "Error" in entry or "campaign:" in entry:
                print(f"{r['release']}: {entry}")
    for t in table:
        print("  ".join(cell.ljust(w) for cell, w in zip(t, widths)).rstrip())
    failed = [r["release"] for r in rows if not passed(r, args.lines)]
    total = time.monotonic() - started
    print(f"sshd-matrix: {len(rows) - len(failed)} of {len(rows)} releases passed in {total:.0f} s"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
