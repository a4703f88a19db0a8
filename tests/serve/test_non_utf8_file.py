# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""An authorized_keys that is not UTF-8 (a Latin-1 comment, stray bytes):
sshd reads it, and so must ostlink. A pairing on the private sshd adds the
phone's key, the phone logs in, `remove` revokes it, and every other byte of
the file stays as it was."""

import os
import subprocess

from serve_window import WAIT, env_without_user, ssh_login


def test_pairing_and_removal_on_a_latin1_file(tmp_path, paired, sshd, ostlink_bin):
    laptop = tmp_path / "laptop"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "", "-f", str(laptop)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    laptop_line = laptop.with_suffix(".pub").read_bytes().strip()
    before = (b"# Ren\xe9's keys\n" + laptop_line + b" Ren\xe9@old-host\r\n" + b"\xff\xfe not a key\n"
              + b"restrict\xa0" + laptop_line + b"\n")
    w, phone = paired
    w.authorized_keys.write_bytes(before)
    os.chmod(w.authorized_keys, 0o600)
    assert ssh_login(sshd, laptop, "true")[0] == 0

    w.popen()
    req = phone.request(w.code())
    assert w.wait_exit() == 0, w.stderr()
    assert req.wait(timeout=WAIT) == 0
    after_pairing = w.authorized_keys.read_bytes()
    assert after_pairing.startswith(before)
    assert after_pairing[len(before):].startswith(phone.public_line.encode())
    code, out, err = ssh_login(sshd, phone.public_path.with_suffix(""), "true")
    assert code == 0, err

    # Shown with its bytes escaped, the line numbered.
    listed = subprocess.run([str(ostlink_bin), "list", "--authorized-keys", str(w.authorized_keys)],
                            stdin=subprocess.DEVNULL, capture_output=True, env=env_without_user(), timeout=WAIT)
    assert listed.returncode == 0, listed.stderr
    assert b"(Ren\\xe9@old-host)" in listed.stdout
    assert b"   3  invalid: " in listed.stdout

    removed = subprocess.run([str(ostlink_bin), "remove", "--yes", "test phone", "--authorized-keys",
                              str(w.authorized_keys)], stdin=subprocess.DEVNULL, capture_output=True,
                             env=env_without_user(), timeout=WAIT)
    assert removed.returncode == 0, removed.stderr
    assert w.authorized_keys.read_bytes() == before
    assert ssh_login(sshd, phone.public_path.with_suffix(""), "true")[0] != 0
    assert ssh_login(sshd, laptop, "true")[0] == 0
