# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A throw-away account for tests that run as root: made with useradd, its
home in a directory everyone may enter (pytest's tmp_path is root's alone),
removed with its home by remove()."""

import os
import pathlib
import pwd
import secrets
import shutil
import subprocess
import tempfile

WAIT = 60


class Account:
    """A throw-away account whose home lies in a directory everyone may
    enter (the tests' own tmp_path is root's alone)."""

    def __init__(self, ostlink_bin):
        self.base = pathlib.Path(tempfile.mkdtemp(prefix="ol-acct-", dir="/tmp"))
        os.chmod(self.base, 0o755)
        self.name = "ol" + secrets.token_hex(4)
        self.home = self.base / self.name
        subprocess.run(["useradd", "-m", "-d", str(self.home), "-s", "/bin/sh", "-p", "*", self.name],
                       check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid
        self.ssh = self.home / ".ssh"
        self.as_self(lambda: os.mkdir(self.ssh, 0o700))
        # The binary where the account can run it inside its own session.
        self.ostlink = self.base / "ostlink"
        shutil.copy(ostlink_bin, self.ostlink)
        os.chmod(self.ostlink, 0o755)
        self.keys = self.base / "keys"
        self.keys.mkdir(mode=0o700)

    def as_self(self, action):
        pid = os.fork()
        if pid == 0:
            try:
                os.setgid(self.gid)
                os.setuid(self.uid)
                action()
                os._exit(0)
            except BaseException:
                os._exit(1)
        assert os.waitpid(pid, 0)[1] == 0

    def write(self, name, lines):
        path = self.ssh / name
        self.as_self(lambda: path.write_text("".join(line + "\n" for line in lines)))
        return path

    def new_key(self, name, kind="ed25519", bits=None):
        path = self.keys / name
        args = ["ssh-keygen", "-q", "-N", "", "-t", kind, "-C", f"{name}@test", "-f", str(path)]
        if bits:
            args += ["-b", str(bits)]
        subprocess.run(args, check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
        return path, path.with_suffix(".pub").read_text().strip()

    def remove(self):
        subprocess.run(["userdel", "-r", self.name], stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        shutil.rmtree(self.base, ignore_errors=True)
