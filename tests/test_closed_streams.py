# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A full or closed standard output or standard error loses text, never the
exit status: every subcommand ends with its usual status and no signal, and
a signal arriving while the final error line is written does not tear it."""

import base64
import errno
import os
import shutil
import subprocess
import tempfile

import pytest

WAIT = 30
FAKE_FINGERPRINT = "SHA256:" + base64.b64encode(bytes(32)).decode().rstrip("=")


def env_for(tmpdir):
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
    env["TMPDIR"] = tmpdir
    return env


@pytest.fixture
def private_tmp():
    d = tempfile.mkdtemp(prefix="olfull-", dir="/tmp")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def key_file(directory):
    key = directory / "k"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(key)], check=True,
                   stdin=subprocess.DEVNULL, timeout=WAIT)
    return key.with_suffix(".pub")


def commands(d, public_key):
    """(why, arguments, status when nothing can be written). A command whose
    output is its result fails when that output cannot be written."""
    keys = str(d / "authorized_keys")
    return [
        ("inspect of a bad code", ["inspect", "OL4:"], 1),
        ("list of a missing file", ["list", "--authorized-keys", "/nonexistent/authorized_keys"], 1),
        ("list", ["list", "--authorized-keys", keys], None),
        ("remove without a match", ["remove", "SHA256:" + "A" * 43, "--yes", "--authorized-keys", keys], 1),
        ("request without a key file", ["request", "--code", "OL4:", "--public-key", str(d / "none.pub")], 1),
        ("request of a refused host", ["request", "--code", "OL4:x", "--public-key", str(public_key)], 1),
        ("exchange without a socket", ["exchange", "--socket", str(d / "none.sock")], 1),
        ("serve of a bad ttl", ["serve", "--ttl", "0"], 1),
        ("serve until its window expires", ["serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1",
                                            "--ssh-fingerprint", FAKE_FINGERPRINT, "--authorized-keys", keys], 1),
        ("a usage error", ["--no-such-option"], 2),
        ("the version", ["--version"], 0),
    ]


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_full_streams_keep_the_status(ostlink_bin, tmp_path, private_tmp, stream):
    public_key = key_file(tmp_path)
    (tmp_path / "authorized_keys").write_text(public_key.read_text())
    (tmp_path / "authorized_keys").chmod(0o600)
    before = (tmp_path / "authorized_keys").read_text()
    for why, args, status in commands(tmp_path, public_key):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, timeout=WAIT,
                               env=env_for(private_tmp), **{stream: full},
                               **{"stderr" if stream == "stdout" else "stdout": subprocess.PIPE})
        assert r.returncode >= 0, (why, stream, r.returncode)  # no signal
        if status is None:  # its output is what it is for
            status = 1 if stream == "stdout" else 0
        assert r.returncode == status, (why, stream, r.returncode)
        if stream == "stdout" and status == 1:
            assert r.stderr.decode().count("error: ") == 1, (why, r.stderr)
        # The window's line is gone again and its directory too.
        assert (tmp_path / "authorized_keys").read_text() == before, why
        assert os.listdir(private_tmp) == [], why


def test_interrupted_error_line_is_written_whole(ostlink_bin, tmp_path):
    shim = os.environ.get("OSTLINK_FAULT_SHIM")
    if not shim or not os.path.exists(shim):
        pytest.skip("OSTLINK_FAULT_SHIM is not set; run this test through ctest")
    env = env_for(str(tmp_path))
    env.update(LD_PRELOAD=shim, OSTLINK_FAULT_DIR="fd:2", OSTLINK_FAULT_CALL="write", OSTLINK_FAULT_AT="1",
               OSTLINK_FAULT_ERRNO=str(errno.EINTR))
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    r = subprocess.run([str(ostlink_bin), "list", "--authorized-keys", "/nonexistent/authorized_keys"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT, env=env)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("error: /nonexistent/authorized_keys does not exist: "
                        "nothing is enrolled for this account\n")
