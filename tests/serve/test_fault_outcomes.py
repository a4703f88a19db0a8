# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Faults that come after, or around, a change that stands: each ends with
the file as the words say, the exit status that matches, and the device told
the truth.

- `remove` whose last line ("Removed ...") cannot be written: the lines are
  gone, so it succeeds with one warning.
- a close that fails after the rename with nothing carried: no word of lost
  lines (the whole table of failed closes, in test_faults, says none).
- a file system of two pages under the key file: the temporary line cannot
  be taken out by a rewrite (no room for a copy), so it is cut off the end.
- an approved key that cannot be written: the window ends with the error, and
  the device hears that its enrolment failed."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, fingerprint, wait_for
from test_faults import fault_env, key_line

LOST = "lines another program appended meanwhile may be lost"


def plain_env():
    return {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}


def need_shim():
    shim = os.environ.get("OSTLINK_FAULT_SHIM")
    if not sys.platform.startswith("linux") or not shim or not os.path.exists(shim):
        pytest.skip("needs the fault shim (LD_PRELOAD, /proc): run through ctest on Linux")
    return shim


def test_remove_whose_result_cannot_be_written_succeeds(ostlink_bin, tmp_path):
    """Standard output fills up just as the result line is written (the list
    of what goes was written before)."""
    shim = need_shim()
    kept, gone = (key_line(tmp_path, n) for n in ("a", "b"))
    path = tmp_path / "authorized_keys"
    argv = [str(ostlink_bin), "remove", "--no-ssh-check", fingerprint(gone), "--yes", "--authorized-keys", str(path)]
    log = tmp_path / "calls"

    def run(env):
        path.write_text(f"{kept}\n{gone}\n")
        path.chmod(0o600)
        return subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)

    run(fault_env(shim, "fd:1", log=log))
    writes = log.read_text().split().count("write")
    assert writes >= 2
    r = run(fault_env(shim, "fd:1", "write", writes))
    assert r.returncode == 0, r.stderr
    assert "Removed" not in r.stdout
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("warning: the change is made, but its result could not be "
                                                   "written: "), r.stderr
    assert path.read_text() == f"{kept}\n"


def test_failed_close_after_the_rename_tells_of_no_loss(ostlink_bin, tmp_path):
    shim = need_shim()
    kept, gone = (key_line(tmp_path, n) for n in ("a", "b"))
    d = tmp_path / "ssh"
    d.mkdir(mode=0o700)
    path = d / "authorized_keys"
    log = tmp_path / "calls"

    def run(env):
        path.write_text(f"{kept}\n{gone}\n")
        path.chmod(0o600)
        return subprocess.run([str(ostlink_bin), "remove", "--no-ssh-check", fingerprint(gone), "--yes", "--authorized-keys",
                               str(path)], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=WAIT)

    run(fault_env(shim, d, log=log))
    closes = log.read_text().split().count("close")
    assert closes >= 3
    for n in range(1, closes + 1):
        r = run(fault_env(shim, d, "close", n))
        assert LOST not in r.stderr, (n, r.stderr)
        if r.returncode == 0:
            assert path.read_text() == f"{kept}\n", n


def two_page_file_system_run(tmp_path, script):
    """Runs `script` (sh) in a mount namespace of its own, with a file system
    of two pages mounted at $KEYS: nothing of it outlives the run."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("mounting a small file system takes root and unshare")
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=WAIT)
    if probe.returncode != 0:
        pytest.skip("cannot make a mount namespace here")
    keys = tmp_path / "keys"
    keys.mkdir(mode=0o700)
    full = ("set -e; mount --make-rprivate / 2>/dev/null || true; "
            f"mount -t tmpfs -o size=8k,mode=0700 ostlink-test-full {keys}; " + script)
    env = plain_env()
    env["KEYS"] = str(keys)
    return subprocess.run(["unshare", "-m", "sh", "-c", full], env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=WAIT)


def test_a_full_disk_leaves_no_temporary_line(ostlink_bin, tmp_path):
    hand = key_line(tmp_path, "hand")
    # Past one page, so the file and a copy of it cannot both fit in two.
    original = hand + "\n" + "".join(f"# note {i:03d} {'n' * 60}\n" for i in range(60))
    source = tmp_path / "original"
    source.write_text(original)
    out = tmp_path / "out"
    out.mkdir()
    run_dir = tempfile.mkdtemp(prefix="olfull-", dir="/tmp")
    try:
        script = (f'cp {source} "$KEYS/authorized_keys"; chmod 600 "$KEYS/authorized_keys"; '
                  f'TMPDIR={run_dir} {ostlink_bin} serve --yes --ttl 1 --advertise-host 127.0.0.1 --ssh-port 22 '
                  f'--ssh-fingerprint {FAKE_FINGERPRINT} --no-ssh-check --authorized-keys "$KEYS/authorized_keys" '
                  f'2>{out}/stderr && echo 0 >{out}/status || echo $? >{out}/status; '
                  f'cp "$KEYS/authorized_keys" {out}/left; ls -A "$KEYS" >{out}/listing')
        r = two_page_file_system_run(tmp_path, script)
        assert r.returncode == 0, r.stderr
        assert os.listdir(run_dir) == []
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    stderr = (out / "stderr").read_text()
    assert (out / "status").read_text().strip() == "1"  # nobody paired: the code expired
    assert stderr.splitlines()[-1] == "error: pairing code expired", stderr
    assert "could not remove" not in stderr, stderr
    assert (out / "left").read_text() == original
    assert (out / "listing").read_text().split() == ["authorized_keys", ".authorized_keys.lock"] or \
        sorted((out / "listing").read_text().split()) == [".authorized_keys.lock", "authorized_keys"]


def ask(socket_path, public_line):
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


def test_an_approved_key_that_cannot_be_written_ends_the_window(ostlink_bin, tmp_path):
    shim = need_shim()
    hand, phone = key_line(tmp_path, "hand"), key_line(tmp_path, "phone")
    d = tmp_path / "ssh"
    d.mkdir(mode=0o700)
    path = d / "authorized_keys"
    path.write_text(hand + "\n")
    path.chmod(0o600)
    code = tmp_path / "code"
    run_dir = tempfile.mkdtemp(prefix="olenr-", dir="/tmp")
    # The first write in the directory is the temporary line, the second the
    # approved key.
    env = fault_env(shim, d, "write", 2)
    env["TMPDIR"] = run_dir
    p = subprocess.Popen([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                          FAKE_FINGERPRINT, "--authorized-keys", str(path), "--code-output", str(code), "--ttl", "60"],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         text=True)
    try:
        wait_for(lambda: code.exists() or p.poll() is not None, "the window")
        sockets = [os.path.join(run_dir, e, "exchange.sock") for e in os.listdir(run_dir)]
        answer = ask(sockets[0], phone)
        _, err = p.communicate(timeout=WAIT)  # ends by itself, long before the code expires
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGKILL)
            p.wait(timeout=WAIT)
        leftover = os.listdir(run_dir)
        shutil.rmtree(run_dir, ignore_errors=True)
    assert p.returncode == 1
    assert err.splitlines()[-1].startswith(f"error: cannot write {path}: No space left on device"), err
    assert "ignored pairing exchange" not in err
    assert answer == {"approved": False, "code": "enrollment_failed",
                      "message": "the host approved the key but could not add it"}
    assert path.read_text() == hand + "\n"  # neither the phone's key nor the temporary line
    assert leftover == []
