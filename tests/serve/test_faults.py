# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Every call that touches the authorized_keys directory failed in turn.

A preloaded shim fails the Nth fsync, rename, unlink, flock, close or write
on a file in that directory. A clean run first counts the calls of each
kind, then every one of them is failed once. Whatever fails, what ostlink
says must be what the file shows: success means the change is in the file
(with at most a warning about what could not be confirmed), failure means
the file is as it was. Nothing of the run is left, and a phone is told it is
enrolled exactly when its key is in the file."""

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, fingerprint, wait_for

CALLS = {"fsync": "EIO", "rename": "EIO", "unlink": "EIO", "flock": "ENOLCK", "close": "EIO", "write": "ENOSPC"}
# A bound on the table, far above what one run makes today, so the test stays
# bounded if the program ever makes many more calls.
MAX_PER_CALL = 40


@pytest.fixture
def shim():
    if not sys.platform.startswith("linux"):
        pytest.skip("the shim finds a descriptor's file through /proc and is loaded with LD_PRELOAD")
    path = os.environ.get("OSTLINK_FAULT_SHIM")
    if not path or not os.path.exists(path):
        pytest.skip("OSTLINK_FAULT_SHIM is not set; run this test through ctest")
    return path


def fault_env(shim, directory, call=None, at=None, log=None, always=None):
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
    env["LD_PRELOAD"] = shim
    env["OSTLINK_FAULT_DIR"] = str(directory)
    if "ASAN_OPTIONS" in env:  # the sanitized build: ASan need not come first
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    if call:
        import errno
        env["OSTLINK_FAULT_CALL"] = call
        env["OSTLINK_FAULT_AT"] = str(at)
        env["OSTLINK_FAULT_ERRNO"] = str(getattr(errno, CALLS[call]))
    if log:
        env["OSTLINK_FAULT_LOG"] = str(log)
    if always:
        env["OSTLINK_FAULT_ALWAYS"] = always
    return env


def count_calls(run, shim, directory, log):
    """How many calls of each kind one clean run makes in the directory."""
    if log.exists():
        log.unlink()
    run(fault_env(shim, directory, log=log))
    counts = collections.Counter(log.read_text().split()) if log.exists() else collections.Counter()
    return {call: min(counts[call], MAX_PER_CALL) for call in CALLS}


def every_fault(counts):
    return [(call, n) for call in CALLS for n in range(1, counts[call] + 1)]


def key_line(tmp_path, name):
    key = tmp_path / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", f"{name}@test", "-f", str(key)],
                   check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    return key.with_suffix(".pub").read_text().strip()


def check_said(why, status, stderr):
    """One "error: " line, the last, exactly when the run failed; any other
    line is a warning or a report of an exchange that was let go."""
    lines = stderr.splitlines()
    errors = [l for l in lines if l.startswith("error: ")]
    if status == 0:
        assert errors == [], (why, stderr)
    else:
        assert status == 1 and len(errors) == 1 and lines[-1] == errors[0], (why, status, stderr)
    for line in lines:
        assert line.startswith(("error: ", "warning: ", "ignored pairing exchange: ")), (why, stderr)


class Store:
    """The directory, its file, and the twin a rewrite killed before its
    rename left there: the next change removes it, so the table has unlinks."""

    STALE_TWIN = ".authorized_keys.ostlink-Zz9Zz9"

    def __init__(self, tmp_path, content):
        self.dir = tmp_path / "ssh"
        self.dir.mkdir(mode=0o700)
        self.path = self.dir / "authorized_keys"
        self.original = content
        self.reset()

    def reset(self):
        self.path.write_text(self.original)
        self.path.chmod(0o600)
        (self.dir / self.STALE_TWIN).write_text(self.original)

    def leftovers(self):
        """Twins left by the run; the stale one stays only where removing it
        was the call that failed, and it never stops the change."""
        return [n for n in os.listdir(self.dir) if ".ostlink-" in n and n != self.STALE_TWIN]

    def content(self):
        return self.path.read_text()


def test_remove_says_what_the_file_shows(ostlink_bin, shim, tmp_path):
    kept_a, gone, kept_b = (key_line(tmp_path, n) for n in ("a", "b", "c"))
    store = Store(tmp_path, f"{kept_a}\n# a comment\n{gone} ostlink:v1,date=2026-01-01T00:00:00Z,name=Old\n{kept_b}\n")
    after = f"{kept_a}\n# a comment\n{kept_b}\n"
    log = tmp_path / "calls"

    def run(env):
        store.reset()
        return subprocess.run([str(ostlink_bin), "remove", fingerprint(gone), "--yes", "--authorized-keys",
                               str(store.path)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=WAIT)

    counts = count_calls(run, shim, store.dir, log)
    assert counts["rename"] == 1 and counts["fsync"] >= 2 and counts["unlink"] >= 1, counts
    done_with_warning = 0
    for call, n in every_fault(counts):
        why = f"{call} #{n}"
        r = run(fault_env(shim, store.dir, call, n))
        check_said(why, r.returncode, r.stderr)
        assert store.content() == (after if r.returncode == 0 else store.original), (why, r.stderr)
        assert store.leftovers() == [], why
        done_with_warning += r.returncode == 0 and "warning: " in r.stderr
    # The faults after the rename did land: they were told as done.
    assert done_with_warning >= 2


def test_remove_keeps_what_a_writer_adds_whatever_fsync_fails(ostlink_bin, shim, tmp_path):
    """A program that had the file open before the removal writes its line
    just after the rename, into the old file. Whichever flush fails, that
    line must be in the file the run leaves: a failed flush of the directory
    after the rename must not stop it being carried."""
    kept, gone = (key_line(tmp_path, n) for n in ("a", "b"))
    store = Store(tmp_path, f"{kept}\n{gone}\n")
    late = "# written by another program\n"
    log = tmp_path / "calls"

    def run(env):
        store.reset()
        old = os.stat(store.path).st_ino
        writer = os.open(store.path, os.O_WRONLY | os.O_APPEND)
        p = subprocess.Popen([str(ostlink_bin), "remove", fingerprint(gone), "--yes", "--authorized-keys",
                              str(store.path)], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)

        def write_after_rename():
            try:
                until = time.monotonic() + WAIT
                while os.stat(store.path).st_ino == old and p.poll() is None and time.monotonic() < until:
                    time.sleep(0.0005)
                os.write(writer, late.encode())
            finally:
                os.close(writer)

        t = threading.Thread(target=write_after_rename)
        t.start()
        try:
            _, err = p.communicate(timeout=WAIT)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=WAIT)
            t.join(timeout=WAIT)
        return p.returncode, err

    counts = count_calls(run, shim, store.dir, log)
    assert counts["fsync"] >= 2, counts
    for n in range(1, counts["fsync"] + 1):
        why = f"fsync #{n}"
        status, err = run(fault_env(shim, store.dir, "fsync", n))
        check_said(why, status, err)
        assert store.content() == (f"{kept}\n" if status == 0 else store.original) + late, (why, err)
        assert store.leftovers() == [], why


def test_list_never_writes(ostlink_bin, shim, tmp_path):
    store = Store(tmp_path, key_line(tmp_path, "a") + "\n")
    log = tmp_path / "calls"

    def run(env):
        return subprocess.run([str(ostlink_bin), "list", "--authorized-keys", str(store.path)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)

    counts = count_calls(run, shim, store.dir, log)
    assert {c: n for c, n in counts.items() if n} == {"close": counts["close"]}, counts
    for call, n in every_fault(counts):
        r = run(fault_env(shim, store.dir, call, n))
        check_said(f"{call} #{n}", r.returncode, r.stderr)
        assert store.content() == store.original


def stale_line(ostlink_bin, tmp_path, store):
    """The restricted line of a run killed with -9: the next serve sweeps it,
    so its add rewrites the file instead of appending."""
    dead_tmp = tempfile.mkdtemp(prefix="olflt-", dir="/tmp")
    code = tmp_path / "dead.code"
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    env["TMPDIR"] = dead_tmp
    p = subprocess.Popen([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                          FAKE_FINGERPRINT, "--authorized-keys", str(store.path), "--code-output", str(code)],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(code.exists, "the dead run's code file")
    finally:
        os.kill(p.pid, signal.SIGKILL)
        p.wait(timeout=WAIT)
    return dead_tmp, store.content()


def ask(socket_path, public_line):
    """The phone's request on the window's socket; the answer, or None."""
    request = json.dumps({"device_name": "phone", "public_key": public_line}).encode() + b"\n"
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(WAIT)
        s.connect(str(socket_path))
        s.sendall(request)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    return json.loads(answer) if answer.endswith(b"\n") else None


def test_serve_says_what_the_file_shows(ostlink_bin, shim, tmp_path):
    hand = key_line(tmp_path, "hand")
    phone = key_line(tmp_path, "phone")
    store = Store(tmp_path, hand + "\n")
    dead_tmp, store.original = stale_line(ostlink_bin, tmp_path, store)
    tmpdir = tempfile.mkdtemp(prefix="olflt-", dir="/tmp")
    code = tmp_path / "code"
    log = tmp_path / "calls"
    outcomes = collections.Counter()

    def run(env):
        store.reset()
        if code.exists():
            code.unlink()
        env["TMPDIR"] = tmpdir
        err = tmp_path / "serve.stderr"
        p = subprocess.Popen([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1",
                              "--ssh-fingerprint", FAKE_FINGERPRINT, "--authorized-keys", str(store.path),
                              "--code-output", str(code), "--ttl", "60"],
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(err, "wb"))
        try:
            wait_for(lambda: code.exists() or p.poll() is not None, "the window or the end of serve")
            answer = None
            if code.exists() and p.poll() is None:
                sockets = [os.path.join(tmpdir, d, "exchange.sock") for d in os.listdir(tmpdir)]
                answer = ask(sockets[0], phone)
                if not (answer and answer.get("approved")):
                    os.kill(p.pid, signal.SIGINT)  # the window stays open after a failed exchange
            status = p.wait(timeout=WAIT)
        finally:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
                p.wait(timeout=WAIT)
        return status, answer, err.read_text(errors="replace")

    try:
        counts = count_calls(run, shim, store.dir, log)
        assert counts["rename"] >= 2 and counts["write"] >= 2 and counts["unlink"] >= 1, counts
        # A failed flush of an append is cut back; when the cut-back fails
        # too, the line is in the file all the same.
        cut_back_fails = [(call, n, "ftruncate") for call, n in every_fault(counts) if call == "fsync"]
        for call, n, always in [(c, n, None) for c, n in every_fault(counts)] + cut_back_fails:
            why = f"{call} #{n}" + (f" and every {always}" if always else "")
            status, answer, stderr = run(fault_env(shim, store.dir, call, n, always=always))
            check_said(why, status, stderr)
            content = store.content()
            assert tmpdir not in content, (why, stderr)  # this run's line is gone
            assert os.listdir(tmpdir) == [], (why, stderr)
            assert store.leftovers() == [], why
            approved = bool(answer and answer.get("approved"))
            assert approved == (phone in content), (why, answer, stderr)
            assert hand in content
            if answer is None and status == 1:  # failed before the window opened
                assert content == store.original, (why, stderr)
            # One fault: the retry at the end takes the line out, silently.
            assert "could not remove" not in stderr, (why, stderr)
            outcomes["approved with a warning" if approved and "warning: " in stderr else
                      "approved" if approved else "not approved"] += 1
        # The table reached past the changes: some were told as done with a
        # warning, some failed before them.
        assert outcomes["approved with a warning"] >= 2 and outcomes["not approved"] >= 1, outcomes
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
        shutil.rmtree(dead_tmp, ignore_errors=True)


# A user database that cannot be read is not one without our entry.
@pytest.mark.parametrize("error,message", [
    ("EIO", "cannot read the user database: Input/output error (os error 5)"),
    ("ENOENT", f"the effective user (uid {os.geteuid()}) has no entry in the user database"),
])
def test_user_database_failure_is_told_apart(ostlink_bin, shim, tmp_path, error, message):
    import errno
    tmpdir = tempfile.mkdtemp(prefix="olflt-", dir="/tmp")
    try:
        env = fault_env(shim, tmp_path)
        env.update(TMPDIR=tmpdir, OSTLINK_FAULT_CALL="getpwuid_r", OSTLINK_FAULT_AT="1",
                   OSTLINK_FAULT_ERRNO=str(getattr(errno, error)))
        ak = tmp_path / "authorized_keys"
        r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                            FAKE_FINGERPRINT, "--authorized-keys", str(ak)], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=WAIT)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n")
        assert not ak.exists() and os.listdir(tmpdir) == []
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
