# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A key of anyone's that merely carries the pairing credential's comment is
an ordinary key: listed as one, counted by the lock-out guard, and never
swept by a later window; sshd still lets it in."""

import json
import subprocess
import sys
import pathlib

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "serve"))

from serve_window import WAIT, Phone, Window, env_without_user, ssh_login  # noqa: E402

MARKER = "ostlink temporary credential ostlink-temporary"


def new_key(directory, name, comment):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", comment, "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    return path, path.with_suffix(".pub").read_text().strip()


def ostlink(ostlink_bin, *args, env=None):
    return subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env or env_without_user(), timeout=WAIT)


def test_marker_comment_is_an_ordinary_key(sshd, ostlink_bin, tmp_path):
    own_key, own = new_key(tmp_path, "own", MARKER)
    _, other = new_key(tmp_path, "other", "laptop")
    sshd.authorized_keys.write_text(f"{own}\n{other}\n")
    keys = ["--authorized-keys", str(sshd.authorized_keys)]

    rows = json.loads(ostlink(ostlink_bin, "list", "--json", *keys).stdout)
    assert [row["temporary"] for row in rows] == [False, False]
    assert "pairing credential" not in ostlink(ostlink_bin, "list", *keys).stdout

    # Inside an SSH session the guard counts it as the way in that is left.
    session = dict(env_without_user(), SSH_CONNECTION=f"127.0.0.1 50000 127.0.0.1 {sshd.port}")
    removed = ostlink(ostlink_bin, "remove", "--yes", rows[1]["fingerprint"], *keys, env=session)
    assert removed.returncode == 0, removed.stderr
    assert sshd.authorized_keys.read_text() == own + "\n"

    # A window's sweep at its start and its clean-up at its end leave it be.
    workdir = tmp_path / "window"
    workdir.mkdir()
    w = Window(ostlink_bin, workdir, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, workdir)
    try:
        w.popen()
        req = phone.request(w.code())
        assert req.wait(timeout=WAIT) == 0
        assert w.wait_exit() == 0
    finally:
        phone.stop()
        w.stop()
    lines = sshd.authorized_keys.read_text().splitlines()
    assert lines[0] == own and len(lines) == 2, lines
    assert ssh_login(sshd, own_key, "true")[0] == 0
