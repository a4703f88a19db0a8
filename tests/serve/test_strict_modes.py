# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""sshd's StrictModes ignores an authorized_keys file that others could write;
`serve` refuses such a file under the home directory before writing anything,
and a sound one pairs through an sshd that checks."""

import os
import pwd
import shutil
import subprocess
import tempfile

import pytest

import sshd_fixture
from serve_window import FAKE_FINGERPRINT, WAIT, Phone, Window, assert_enrolled, expect_request
from sshd_fixture import current_user

OTHER_UID = 65534  # nobody


@pytest.fixture
def home_base():
    """A private directory under the real home: sshd judges the chain from
    the file up to the account's home directory, and stops there."""
    home = pwd.getpwuid(os.geteuid()).pw_dir
    if os.stat(home).st_mode & 0o022:
        pytest.skip(f"{home} is writable by group or others; sshd would refuse every file under it")
    base = tempfile.mkdtemp(prefix=".ostlink-test-", dir=home)
    try:
        yield base
    finally:
        shutil.rmtree(base, ignore_errors=True)


def layout(base):
    home = os.path.join(base, "home")
    ssh = os.path.join(home, ".ssh")
    os.makedirs(ssh, mode=0o700)
    return home, ssh, os.path.join(ssh, "authorized_keys")


def group_writable_ssh(home, ssh, ak, base):
    os.chmod(ssh, 0o770)
    return ssh, f'{ssh} is writable by group or others; fix it with "chmod go-w {ssh}"'


def world_writable_home(home, ssh, ak, base):
    os.chmod(home, 0o777)
    return home, f'{home} is writable by group or others; fix it with "chmod go-w {home}"'


def group_writable_file(home, ssh, ak, base):
    with open(ak, "w") as f:
        f.write("# keep\n")
    os.chmod(ak, 0o660)
    return ak, f'{ak} is writable by group or others; fix it with "chmod go-w {ak}"'


def foreign_ssh(home, ssh, ak, base):
    os.chown(ssh, OTHER_UID, -1)
    return ssh, f'{ssh} belongs to uid {OTHER_UID}, not to {current_user()}; fix it with "chown {current_user()} {ssh}"'


def ssh_linked_to_foreign_dir(home, ssh, ak, base):
    other = os.path.join(base, "other")
    os.mkdir(other, 0o700)
    os.chown(other, OTHER_UID, -1)
    os.rmdir(ssh)
    os.symlink(other, ssh)
    return other, (f'{other} belongs to uid {OTHER_UID}, not to {current_user()}; '
                   f'fix it with "chown {current_user()} {other}"')


# Each of these makes sshd ignore every key in the file; the pairing is
# refused before the restricted line is written, with the path and the fix.
@pytest.mark.skipif(os.geteuid() != 0, reason="giving a directory to another user needs root")
@pytest.mark.parametrize("damage", [group_writable_ssh, world_writable_home, group_writable_file, foreign_ssh,
                                    ssh_linked_to_foreign_dir], ids=lambda f: f.__name__)
def test_chain_sshd_would_ignore_is_refused(ostlink_bin, tmp_path, home_base, damage):
    home, ssh, ak = layout(home_base)
    _, problem = damage(home, ssh, ak, home_base)
    before = open(ak).read() if os.path.lexists(ak) else None
    w = Window(ostlink_bin, tmp_path, authorized_keys=ak)
    try:
        w.popen()
        assert w.wait_exit() == 1
        assert w.stderr() == f"error: sshd would ignore {ak}: {problem}\n"
        assert (open(ak).read() if os.path.lexists(ak) else None) == before
        assert os.listdir(w.tmpdir) == []
    finally:
        w.stop()


# A sound chain under home pairs through an sshd that runs with StrictModes on:
# the restricted key is accepted and the device key lands.
def test_sound_chain_pairs_with_strict_modes(ostlink_bin, tmp_path, home_base):
    _, _, ak = layout(home_base)
    server = sshd_fixture.start_sshd(tmp_path, strict_modes=True, authorized_keys=ak)
    w = Window(ostlink_bin, tmp_path, authorized_keys=ak, host_port=server.port)
    phone = Phone(ostlink_bin, tmp_path)
    try:
        child = w.spawn_tty()
        req = phone.request(w.code())
        expect_request(child, phone)
        child.sendline("y")
        child.expect_exact("To undo it: ostlink remove ")
        assert w.wait_exit() == 0
        assert req.wait(timeout=60) == 0
        assert_enrolled(open(ak).read(), phone.public_line)
        assert "StrictModes" not in w.stderr()
    finally:
        phone.stop()
        w.stop()
        server.stop()


# Outside the home directory (a private sshd may run with StrictModes off) the
# same finding is only a warning, and the window opens.
def test_outside_home_only_warns(ostlink_bin, tmp_path):
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o777)
    os.chmod(shared, 0o777)
    ak = shared / "authorized_keys"
    w = Window(ostlink_bin, tmp_path, authorized_keys=ak)
    try:
        w.popen()
        w.restricted_line()
        assert w.stderr() == (f"warning: sshd with StrictModes on would ignore {ak}: "
                              f"{shared} is writable by group or others\n")
    finally:
        w.stop()


# HOME below /tmp (not the account's home, so sshd walks up to "/"): /tmp is
# shared on purpose, and the message must not tell anyone to chmod it.
def test_home_below_tmp_is_not_told_to_chmod_tmp(ostlink_bin):
    base = tempfile.mkdtemp(prefix="olhome-", dir="/tmp")
    try:
        tmpdir = os.path.join(base, "tmp")
        os.mkdir(tmpdir, 0o700)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": base, "TMPDIR": tmpdir}
        r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1",
                            "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check"], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
        ak = os.path.join(base, ".ssh", "authorized_keys")
        assert (r.returncode, r.stderr) == (1, f"error: sshd would ignore {ak}: /tmp is writable by group or "
                                               "others; authorized_keys must not lie below /tmp\n")
        assert "chmod" not in r.stderr and "chown" not in r.stderr
        assert os.listdir(base) == ["tmp"] and os.listdir(tmpdir) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)
