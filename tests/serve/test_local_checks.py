# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""What serve can find wrong on this machine alone it says before it asks
sshd anything. With a port nobody listens on, a run that gets as far as sshd
warns that the code is shown unchecked (or, with no fingerprint given, fails
to scan the host key); a run stopped by a local fault says only its error,
and leaves nothing behind."""

import os
import shutil
import socket
import subprocess
import tempfile

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, without_strict_modes_warning

NOBODY = 65534
UNCHECKED = "the code is shown unchecked"


def unused_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """A private directory below /tmp (sockets need short paths) holding the
    run's TMPDIR, its .ssh and where its code file would go."""

    def __init__(self, base):
        self.base = base
        self.tmpdir = os.path.join(base, "tmp")
        self.ssh = os.path.join(base, "ssh")
        self.ak = os.path.join(self.ssh, "authorized_keys")
        self.code = os.path.join(base, "code")
        os.mkdir(self.tmpdir, 0o700)
        os.mkdir(self.ssh, 0o700)
        self.args = ["--authorized-keys", self.ak]
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": self.tmpdir, "HOME": base}
        self.user = None


def unwritable_ssh(run):
    if os.geteuid() == 0:  # root may write anywhere: the run is made as nobody
        for p in (run.base, run.ssh, run.tmpdir):
            os.chown(p, NOBODY, NOBODY)
        run.user = NOBODY
    os.chmod(run.ssh, 0o500)
    return f"cannot pair: {run.ssh} is not writable, so the temporary pairing key could not be removed again"


def chain_sshd_ignores(run):
    # The default file below HOME, and HOME below /tmp: sshd would ignore it.
    run.args = []
    return (f"sshd would ignore {run.base}/.ssh/authorized_keys: /tmp is writable by group or others; "
            "authorized_keys must not lie below /tmp")


def home_not_set(run):
    run.args = []
    del run.env["HOME"]
    return "HOME is not set"


def code_file_exists(run):
    with open(run.code, "w") as f:
        f.write("keep me\n")
    return f"cannot write {run.code}: File exists (os error 17)"


def tmpdir_missing(run):
    run.env["TMPDIR"] = os.path.join(run.base, "missing")
    return f"cannot create a temporary directory in {run.env['TMPDIR']}: No such file or directory (os error 2)"


@pytest.mark.parametrize("fault", [None, unwritable_ssh, chain_sshd_ignores, home_not_set, code_file_exists,
                                   tmpdir_missing], ids=lambda f: f.__name__ if f else "none")
@pytest.mark.parametrize("pinned", [True, False], ids=["fingerprint given", "host key scanned"])
def test_local_faults_come_before_sshd(ostlink_bin, fault, pinned):
    base = tempfile.mkdtemp(prefix="olloc-", dir="/tmp")
    try:
        run = Run(base)
        port = unused_port()
        error = fault(run) if fault else "pairing code expired"
        code_before = open(run.code).read() if os.path.exists(run.code) else None
        r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-port",
                            str(port), "--code-output", run.code, "--ttl", "1", *run.args,
                            *(["--ssh-fingerprint", FAKE_FINGERPRINT] if pinned else [])],
                           env=run.env, user=run.user, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=WAIT)
        assert r.returncode == 1, r.stderr
        said = without_strict_modes_warning(r.stderr)
        if fault is None and pinned:  # the port really is one the check warns about
            assert UNCHECKED in said and said.endswith(f"error: {error}\n"), said
        elif fault is None:  # and one the scan fails at
            assert said.startswith(f"error: could not discover the SSH host key for 127.0.0.1:{port}: "), said
        else:
            assert said == f"error: {error}\n"
            assert (open(run.code).read() if os.path.exists(run.code) else None) == code_before
        assert os.listdir(run.tmpdir) == []
        assert not os.path.exists(run.ak) or "ostlink-temporary" not in open(run.ak).read()
        assert not os.path.exists(os.path.join(base, ".ssh"))
    finally:
        os.chmod(os.path.join(base, "ssh"), 0o700)
        shutil.rmtree(base, ignore_errors=True)
