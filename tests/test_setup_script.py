# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""scripts/install-deps against stub dpkg-query, apt-get and id on PATH: it
lists what it installs, warns before openssh-server (which starts an SSH
service on systemd machines) and asks about it only with a terminal and
without -y; CI (no terminal, no standard input) is never asked anything."""

import os
import pathlib
import subprocess

import pexpect
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "install-deps"
TIMEOUT = 30
PROMPT = "Install openssh-server? [y/N] "


@pytest.fixture
def stubs(tmp_path):
    """A PATH whose dpkg-query reports the packages in $MISSING as absent and
    whose apt-get records its arguments; id says root, so no sudo."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "apt-get.log"
    scripts = {
        "dpkg-query": '#!/bin/sh\nfor p; do :; done\n'
                      'case " $MISSING " in *" $p "*) exit 1 ;; esac\nprintf "install ok installed"\n',
        "apt-get": f'#!/bin/sh\necho "$*" >> "{log}"\n',
        "id": "#!/bin/sh\necho 0\n",
    }
    for name, text in scripts.items():
        (bin_dir / name).write_text(text)
        (bin_dir / name).chmod(0o755)
    env = {"PATH": f"{bin_dir}:/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C.UTF-8"}
    return env, log


def installed(log):
    """The packages `apt-get install` was asked for (empty when it was not run)."""
    lines = log.read_text().splitlines() if log.exists() else []
    # Every call waits for a package lock another apt holds, a bounded time.
    assert all("-o DPkg::Lock::Timeout=300 " in line for line in lines), lines
    words = [line.split() for line in lines]
    return [w for line in words if "install" in line for w in line[line.index("install") + 1:] if not w.startswith("-")]


# Without a terminal nothing is asked, whatever is missing; the list and the
# warning about the SSH service are still printed.
@pytest.mark.parametrize("missing,args", [("openssh-server zsh", []), ("openssh-server", ["-y"]), ("zsh", [])])
def test_without_terminal_installs_without_asking(stubs, missing, args):
    env, log = stubs
    r = subprocess.run(["sh", SCRIPT, *args], env=dict(env, MISSING=missing), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    assert f"install-deps: will install: {missing}" in r.stderr
    assert PROMPT not in r.stderr
    assert sorted(installed(log)) == sorted(missing.split())
    warned = "port 22" in r.stderr and "sudo systemctl disable --now ssh" in r.stderr
    assert warned == ("openssh-server" in missing)


def test_nothing_missing_does_nothing(stubs):
    env, log = stubs
    r = subprocess.run(["sh", SCRIPT], env=dict(env, MISSING=""), stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=TIMEOUT)
    assert (r.returncode, r.stderr, log.exists()) == (0, "", False)


# With a terminal, openssh-server is installed only on "y"; the rest is
# installed either way, and -y skips the question.
@pytest.mark.parametrize("args,answer,wanted", [
    ([], "n", ["zsh"]),
    ([], "", ["zsh"]),
    ([], "y", ["openssh-server", "zsh"]),
    (["--yes"], None, ["openssh-server", "zsh"]),
])
def test_terminal_asks_before_openssh_server(stubs, args, answer, wanted):
    env, log = stubs
    child = pexpect.spawn("sh", [str(SCRIPT), *args], env=dict(env, MISSING="openssh-server zsh"),
                          encoding="utf-8", timeout=TIMEOUT)
    try:
        child.expect_exact("sudo systemctl disable --now ssh")
        if answer is not None:
            child.expect_exact(PROMPT)
            child.sendline(answer)
        child.expect(pexpect.EOF)
        output = child.before
    finally:
        child.close(force=True)
    assert child.exitstatus == 0, output
    assert PROMPT not in output
    assert sorted(installed(log)) == wanted
    assert ("leaving out openssh-server" in output) == ("openssh-server" not in wanted)


def test_unknown_argument_is_refused(stubs):
    env, log = stubs
    r = subprocess.run(["sh", SCRIPT, "--bogus"], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=TIMEOUT)
    assert r.returncode == 2 and "usage: scripts/install-deps" in r.stderr and not log.exists()
