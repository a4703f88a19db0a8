# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`list` and `remove` on an authorized_keys they cannot use say which file
and what to do next: missing, a symbolic link, not a file, unreadable."""

import os
import pathlib
import pwd
import subprocess

import pytest

KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX me@laptop\n"


def missing(directory):
    return directory / ".ssh" / "authorized_keys"


def symlink(directory):
    real = directory / "dotfiles-authorized_keys"
    real.write_text(KEY)
    link = directory / "authorized_keys"
    link.symlink_to(real)
    return link


def a_directory(directory):
    path = directory / "authorized_keys"
    path.mkdir()
    return path


def unreadable(directory):
    path = directory / "authorized_keys"
    path.write_text(KEY)
    path.chmod(0)
    return path


CASES = [
    pytest.param(missing, "{path} does not exist: nothing is enrolled for this account", id="missing"),
    pytest.param(symlink, "{path} is a symbolic link; ostlink does not follow links in the path it changes: "
                 "point --authorized-keys at the file itself", id="symbolic link"),
    pytest.param(a_directory, "{path} is not a regular file: point --authorized-keys at the authorized_keys "
                 "file itself", id="directory"),
    pytest.param(unreadable, "{path} cannot be read: Permission denied (os error 13); run ostlink as the "
                 "account it belongs to", id="unreadable"),
]


def run_as_someone_else_if_root(case):
    # root reads any file; someone else cannot even reach one in a private
    # directory, which is the same refusal.
    if os.geteuid() == 0 and case is unreadable:
        return pwd.getpwnam("nobody").pw_uid
    return None


@pytest.mark.parametrize("command", [["list"], ["list", "--json"], ["remove", "--yes", "Pixel"]])
@pytest.mark.parametrize("make, error", CASES)
def test_names_the_file_and_the_next_step(tmp_path, ostlink_bin, make, error, command):
    path = make(tmp_path)
    home = tmp_path / "home"
    env = {"PATH": os.environ["PATH"], "HOME": str(home)}
    os.chmod(tmp_path, 0o700)
    user = run_as_someone_else_if_root(make)
    r = subprocess.run([str(ostlink_bin), *command, "--authorized-keys", str(path)], stdin=subprocess.DEVNULL,
                       capture_output=True, env=env, timeout=30, user=user)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.decode() == f"error: {error.format(path=path)}\n"


# Without --authorized-keys the files sshd reads are named the same way: under
# the account's home in the user database, whatever HOME says.
def test_missing_default_file(tmp_path, ostlink_bin):
    home = pathlib.Path(pwd.getpwuid(os.geteuid()).pw_dir)
    if any((home / ".ssh" / name).exists() for name in ("authorized_keys", "authorized_keys2")):
        pytest.skip(f"{home}/.ssh holds an authorized_keys file of this account")
    env = {"PATH": os.environ["PATH"], "HOME": str(tmp_path)}
    r = subprocess.run([str(ostlink_bin), "list", "--no-ssh-check"], stdin=subprocess.DEVNULL, capture_output=True,
                       env=env, timeout=30)
    assert r.returncode == 1
    assert r.stderr.decode() == (f"error: {home}/.ssh/authorized_keys does not exist: nothing is enrolled "
                                 "for this account\n")
