# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A real sshd runs our restricted line: whatever the client asks for, it runs
exactly `PROGRAM exchange --socket SOCKET`, even when both paths hold
characters that the shell or the option quoting treats specially."""

import os
import pwd
import subprocess

import pytest

from sshd_fixture import current_user

SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"
OTHER_SEED = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"
SSH_TIMEOUT = 30

AWKWARD = [
    pytest.param(" ", id="space"),
    pytest.param("'", id="single-quote"),
    pytest.param('"', id="double-quote"),
    pytest.param("\\", id="backslash"),
    pytest.param("\\\"'x y\\", id="mixed"),
]


def run_testkit(testkit_bin, *args) -> str:
    r = subprocess.run([str(testkit_bin), *args], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout.removesuffix("\n")


def write_private_key(testkit_bin, directory, seed):
    path = directory / f"id_{seed[:8]}"
    path.write_text(run_testkit(testkit_bin, "private-key", seed) + "\n")
    os.chmod(path, 0o600)
    return path


def ssh(sshd, key, command):
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", str(sshd.port),
         f"{current_user()}@{sshd.host}", command],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=SSH_TIMEOUT)


@pytest.fixture(autouse=True)
def login_shell_runs_commands():
    # sshd runs a forced command through the account's login shell.
    shell = pwd.getpwuid(os.geteuid()).pw_shell or "/bin/sh"
    if os.path.basename(shell) in ("nologin", "false") or not os.access(shell, os.X_OK):
        pytest.skip(f"the login shell {shell} of {current_user()} cannot run a forced command")


def fake_program(directory, record):
    """A stand-in for ostlink that records its arguments, NUL-separated."""
    directory.mkdir()
    program = directory / "ostlink"
    program.write_text(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > '{record}'\n")
    os.chmod(program, 0o755)
    return program


@pytest.mark.parametrize("char", AWKWARD)
def test_forced_command_gets_exact_arguments(sshd, testkit_bin, tmp_path, char):
    record = tmp_path / "arguments"
    program = fake_program(tmp_path / f"o{char}k dir", record)
    socket_path = f"{tmp_path}/s{char}ck/exchange{char}.sock"

    assert run_testkit(testkit_bin, "install-restricted", str(sshd.authorized_keys), SEED,
                   str(program), socket_path) == "added"
    entry = run_testkit(testkit_bin, "restricted-entry", SEED, str(program), socket_path)
    assert sshd.authorized_keys.read_text() == entry + "\n"

    key = write_private_key(testkit_bin, tmp_path, SEED)
    r = ssh(sshd, key, "echo not restricted")
    assert r.returncode == 0, r.stderr.decode(errors="replace") + sshd.log()[-3000:]
    assert b"not restricted" not in r.stdout
    assert record.exists(), "forced command not executed:\n" + sshd.log()[-3000:]
    assert record.read_bytes().split(b"\0")[:-1] == [
        b"exchange", b"--socket", socket_path.encode()]


def test_key_not_in_file_is_refused(sshd, testkit_bin, tmp_path):
    record = tmp_path / "arguments"
    program = fake_program(tmp_path / "bin", record)
    run_testkit(testkit_bin, "install-restricted", str(sshd.authorized_keys), SEED,
            str(program), str(tmp_path / "exchange.sock"))

    other = write_private_key(testkit_bin, tmp_path, OTHER_SEED)
    r = ssh(sshd, other, "true")
    assert r.returncode == 255
    assert b"Permission denied" in r.stderr
    assert not record.exists()
