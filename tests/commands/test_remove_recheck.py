# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`remove` takes out what it showed: a line of the same key that arrives
while it waits at its question is shown, and asked about, before it goes."""

import os
import subprocess

import pexpect

WAIT = 60


def new_key(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", f"{name}@test", "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    return path.with_suffix(".pub").read_text().strip()


def fingerprint(public_line):
    out = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=public_line, capture_output=True, text=True,
                         check=True, timeout=60).stdout
    return out.split()[1]


def test_a_line_added_while_asking_is_shown_and_asked_about(tmp_path, ostlink_bin):
    device = new_key(tmp_path, "device")
    laptop = new_key(tmp_path, "laptop")
    path = tmp_path / "authorized_keys"
    path.write_text(f"{laptop}\n{device}\n")
    os.chmod(path, 0o600)
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
    child = pexpect.spawn(str(ostlink_bin), ["remove", fingerprint(device), "--authorized-keys", str(path)],
                          env=env, timeout=WAIT, encoding="utf-8")
    try:
        child.expect_exact("Remove? [y/N] ")
        # Another tool adds the same key, in another spelling, meanwhile.
        with open(path, "a") as f:
            f.write(f"no-pty {device} again\n")
        child.sendline("y")
        child.expect_exact(f"The lines to remove from {path} changed meanwhile; they are now:\r\n")
        child.expect_exact("no-pty")
        child.expect_exact("Remove? [y/N] ")
        child.sendline("y")
        child.expect_exact(f"Removed 2 lines from {path}.\r\n")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0
    assert path.read_text() == f"{laptop}\n"
