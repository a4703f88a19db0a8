# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Many `serve --yes` runs at once on one authorized_keys file, approved over
their sockets or killed with SIGKILL at random moments, round after round.
Once a later serve has run after their windows' end, the file must hold
exactly the original lines in order and every approved key once, no
restricted line, no stray file beside it, and nothing a dead run left but
directories made just before a kill, before the run could name them.

Prints its figures (pytest -s shows them); OSTLINK_TORTURE_SEED repeats a run."""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, env_without_user, wait_for

ROUNDS = 25
TTL = 5  # short, so that the last run comes after every window has ended
RUNS_PER_ROUND = 10
PLANS = ("early kill", "early kill", "kill while waiting", "approve", "approve", "kill during approval",
         "signal")
TWIN = re.compile(r"\.authorized_keys\.ostlink-[A-Za-z0-9]{6}")
SOCKET = re.compile(r"--socket '([^']*)'")


def keygen(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", name, "-f", str(path)], check=True,
                   stdin=subprocess.DEVNULL, timeout=WAIT)
    return path.with_suffix(".pub").read_text().strip()


class Torture:
    def __init__(self, ostlink, testkit, workdir, seed):
        self.ostlink, self.testkit, self.workdir = str(ostlink), str(testkit), workdir
        self.seed = seed
        self.tmpdir = tempfile.mkdtemp(prefix="oltort-", dir="/tmp")
        (workdir / "ssh").mkdir(mode=0o700)
        self.ak = workdir / "ssh" / "authorized_keys"
        self.env = env_without_user()
        self.env["TMPDIR"] = self.tmpdir
        self.lock = threading.Lock()
        self.approved = []
        self.figures = {"runs": 0, "SIGKILLs": 0, "signals": 0, "approved": 0, "approvals too late": 0}
        self.last_start = 0.0
        self.named_dirs = set()
        self.twins = set()
        self.stderr_paths = []
        self.stop_watch = threading.Event()

    def args(self, n, ttl):
        code = self.workdir / f"code{n}"
        return [self.ostlink, "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                FAKE_FINGERPRINT, "--no-ssh-check", "--authorized-keys", str(self.ak), "--code-output", str(code), "--ttl",
                str(ttl)], code

    def start(self, n, ttl=TTL):
        self.last_start = max(self.last_start, time.time())
        argv, code = self.args(n, ttl)
        err = self.workdir / f"stderr{n}"
        self.stderr_paths.append(err)
        proc = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(err, "wb"))
        with self.lock:
            self.figures["runs"] += 1
        return proc, code

    def kill(self, proc, signo=signal.SIGKILL):
        if proc.poll() is None:
            os.kill(proc.pid, signo)
            with self.lock:
                self.figures["SIGKILLs" if signo == signal.SIGKILL else "signals"] += 1

    def socket_of(self, code_path):
        code = wait_for(lambda: code_path.exists() and code_path.read_text().strip(), "a code file")
        from serve_window import seed_from_code
        public = subprocess.run([self.testkit, "public-line", seed_from_code(code)], capture_output=True,
                                text=True, check=True, timeout=WAIT).stdout.split()[1]
        line = next(l for l in self.ak.read_text().splitlines() if public in l)
        return SOCKET.search(line).group(1)

    def run(self, n, plan, rng, phone_key):
        proc, code = self.start(n)
        try:
            if plan == "early kill":
                time.sleep(rng.uniform(0, 0.25))
                self.kill(proc)
            elif plan == "signal":
                time.sleep(rng.uniform(0, 0.25))
                self.kill(proc, rng.choice((signal.SIGINT, signal.SIGTERM, signal.SIGHUP)))
            elif plan == "kill while waiting":
                wait_for(lambda: code.exists(), "a code file")
                time.sleep(rng.uniform(0, 0.05))
                self.kill(proc)
            else:
                path = self.socket_of(code)
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                    s.settimeout(WAIT)
                    s.connect(path)
                    s.sendall(json.dumps({"device_name": "torture", "public_key": phone_key}).encode() + b"\n")
                    s.shutdown(socket.SHUT_WR)
                    if plan == "kill during approval":
                        time.sleep(rng.uniform(0, 0.02))
                        self.kill(proc)
                    else:
                        answer = b""
                        while chunk := s.recv(65536):
                            answer += chunk
                        if not answer:  # a slow machine: the window ended first
                            assert proc.wait(timeout=WAIT) == 1
                            assert b"error: pairing code expired\n" in (self.workdir / f"stderr{n}").read_bytes()
                            with self.lock:
                                self.figures["approvals too late"] += 1
                            return
                        assert json.loads(answer)["approved"] is True, answer
                        with self.lock:
                            self.approved.append(phone_key)
                            self.figures["approved"] += 1
            proc.wait(timeout=WAIT)
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()

    def latest_expiry(self):
        latest = self.last_start + TTL
        for d in os.listdir(self.tmpdir):
            try:
                latest = max(latest, os.stat(os.path.join(self.tmpdir, d, "run.lock")).st_mtime)
            except OSError:
                pass  # gone, or killed before its lock file
        return latest

    def watch(self):
        """Notes every directory a restricted line names, and every rewrite
        twin seen beside the file (in use or left by a kill)."""
        while not self.stop_watch.is_set():
            try:
                text = self.ak.read_text()
                names = os.listdir(self.ak.parent)
            except FileNotFoundError:
                continue
            for path in SOCKET.findall(text):
                self.named_dirs.add(os.path.dirname(path))
            self.twins.update(n for n in names if TWIN.fullmatch(n))
            time.sleep(0.003)


def test_torture(ostlink_bin, testkit_bin, tmp_path):
    seed = int(os.environ.get("OSTLINK_TORTURE_SEED", "0")) or random.SystemRandom().randrange(1, 2 ** 32)
    t = Torture(ostlink_bin, testkit_bin, tmp_path, seed)
    started = time.monotonic()
    original = [keygen(tmp_path, f"original{i}") for i in range(3)]
    original_text = (f"# keys of this account\r\n{original[0]}\n\n"
                     f'from="10.0.0.0/8" {original[1]}\r\nnot a key line\n{original[2]}\n')
    t.ak.write_bytes(original_text.encode())
    os.chmod(t.ak, 0o600)
    watcher = threading.Thread(target=t.watch)
    watcher.start()
    try:
        n = 0
        for rnd in range(ROUNDS):
            rng = random.Random(seed + rnd)
            threads = []
            for _ in range(RUNS_PER_ROUND):
                plan = rng.choice(PLANS)
                phone = keygen(tmp_path, f"phone{n}") if plan.startswith("approve") or "approval" in plan else None
                threads.append(threading.Thread(target=t.run, args=(n, plan, random.Random(seed * 1000 + n), phone)))
                n += 1
            for th in threads:
                th.start()
            for th in threads:
                th.join(timeout=2 * WAIT)
                assert not th.is_alive(), "a run did not end"

        # The later serve that cleans up after them all, once every window is
        # over: after the expiry each run recorded on its lock file, since a
        # window is timed only after start-up (slow under a sanitizer on a busy
        # machine) and rounded up to the second.
        wait_for(lambda: time.time() > t.latest_expiry() + 1, "the end of the last window")
        final_start = time.time()
        proc, code = t.start(n, ttl=60)
        wait_for(lambda: code.exists(), "the last run's code file")
        t.kill(proc, signal.SIGINT)
        assert proc.wait(timeout=WAIT) == 0
    finally:
        t.stop_watch.set()
        watcher.join()

    try:
        lines = t.ak.read_bytes().decode().splitlines(keepends=True)
        assert "".join(lines[:6]) == original_text
        added = lines[6:]
        record = r" ostlink:v1,date=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,name=torture\n"
        assert all(re.fullmatch(r"ssh-ed25519 \S+ phone\d+" + record, l) for l in added), added
        keys = [l.rsplit(" ", 1)[0] for l in added]  # the device's own line, the record taken off
        assert len(set(keys)) == len(keys), "a key landed twice"
        assert set(t.approved) <= set(keys), "an approved key is missing"
        assert sorted(os.listdir(t.ak.parent)) == [".authorized_keys.lock", "authorized_keys"]

        leftovers = [os.path.join(t.tmpdir, d) for d in os.listdir(t.tmpdir)]
        for d in leftovers:
            # Only a run killed before its lock file had its name can leave one:
            # nothing tells it from a run starting up.
            assert d not in t.named_dirs and set(os.listdir(d)) <= {"run.lock.new"}, (
                f"{d} is still there, holding {sorted(os.listdir(d))}; the cleaning run started "
                f"{final_start} (seed {seed})")
        swept = sum(p.read_text().count("warning: removed ") for p in t.stderr_paths)
        t.figures.update({"lines swept": swept,
                          "directories left, killed before their lock was named": len(leftovers),
                          "directories named by a line": len(t.named_dirs), "keys added": len(added),
                          "rewrite twins seen": len(t.twins),
                          "seconds": round(time.monotonic() - started, 1), "seed": seed})
        print("\ntorture figures: " + ", ".join(f"{k} {v}" for k, v in t.figures.items()))
    finally:
        shutil.rmtree(t.tmpdir, ignore_errors=True)
