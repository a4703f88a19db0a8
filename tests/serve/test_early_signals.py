# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""SIGINT, SIGTERM or SIGHUP at any moment from start-up to the first wait
leaves nothing behind: no restricted line, no directory, no socket."""

import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, env_without_user, without_strict_modes_warning

RUNS = 100
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def test_early_signals_leave_nothing(ostlink_bin, tmp_path):
    rng = random.Random(int(os.environ.get("OSTLINK_TORTURE_SEED", "0")) or None)
    tmpdir = tempfile.mkdtemp(prefix="olsig-", dir="/tmp")
    ak = tmp_path / "authorized_keys"
    env = env_without_user()
    env["TMPDIR"] = tmpdir
    figures = {"before the code file": 0, "after the code file": 0}
    try:
        for n in range(RUNS):
            code = tmp_path / f"code{n}"
            proc = subprocess.Popen(
                [str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                 FAKE_FINGERPRINT, "--no-ssh-check", "--authorized-keys", str(ak), "--code-output", str(code), "--ttl", "60"],
                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                # Start-up to the first wait takes some tens of milliseconds.
                time.sleep(rng.uniform(0, 0.08))
                figures["after the code file" if code.exists() else "before the code file"] += 1
                os.kill(proc.pid, rng.choice(SIGNALS))
                _, err = proc.communicate(timeout=WAIT)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
            assert proc.returncode in (0, -signal.SIGTERM, -signal.SIGHUP, -signal.SIGINT), err
            err = without_strict_modes_warning(err)
            assert b"warning" not in err and b"error" not in err, err
            assert os.listdir(tmpdir) == [], n
            assert not ak.exists() or "ostlink-temporary" not in ak.read_text(), n
        print(f"\nearly signals: {RUNS} runs, signalled " + ", ".join(f"{v} {k}" for k, v in figures.items()))
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)



# A signal while serve waits for an sshd that accepts and never answers ends
# the run once the check gives up, before any line or code is written.
@pytest.mark.parametrize("signo", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_signal_while_sshd_is_asked(ostlink_bin, tmp_path, signo):
    tmpdir = tempfile.mkdtemp(prefix="olsig-", dir="/tmp")
    ak, code = tmp_path / "authorized_keys", tmp_path / "code"
    env = env_without_user()
    env["TMPDIR"] = tmpdir
    silent = socket.socket()
    proc = None
    try:
        silent.bind(("127.0.0.1", 0))
        silent.listen(1)
        silent.settimeout(WAIT)
        proc = subprocess.Popen(
            [str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-port",
             str(silent.getsockname()[1]), "--ssh-fingerprint", FAKE_FINGERPRINT, "--authorized-keys", str(ak),
             "--code-output", str(code), "--ttl", "60"],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        connection, _ = silent.accept()  # serve is in the check now
        with connection:
            os.kill(proc.pid, signo)
            out, err = proc.communicate(timeout=WAIT)
        assert proc.returncode == (0 if signo == signal.SIGINT else -signo), err
        assert out.endswith(b"\nPairing cancelled.\n"), out
        assert not code.exists()
        assert not ak.exists() or "ostlink-temporary" not in ak.read_text()
        assert os.listdir(tmpdir) == []
    finally:
        if proc and proc.poll() is None:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
        silent.close()
        shutil.rmtree(tmpdir, ignore_errors=True)
