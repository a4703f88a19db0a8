# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""list and remove against every file sshd reads, judged by real logins.

A throw-away account (made here, removed with its home at the end) and a
private sshd that reads sshd's built-in AuthorizedKeysFile,
".ssh/authorized_keys .ssh/authorized_keys2", under that account's home.
root runs list and remove with --user; the lock-out guard runs inside a
real SSH session as the account. Needs root to make the account.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import sshd_fixture
from account_fixture import Account

WAIT = 60
DEFAULT_FILES = ".ssh/authorized_keys .ssh/authorized_keys2"

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="making a throw-away account needs root")


def fingerprint(public_line):
    r = subprocess.run(["ssh-keygen", "-lf", "-"], input=public_line, capture_output=True, text=True, check=True,
                       timeout=WAIT)
    return r.stdout.split()[1]


def ssh(sshd, account, key, command="echo logged-in"):
    return subprocess.run(
        ["ssh", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
         "-p", str(sshd.port), f"{account.name}@127.0.0.1", command],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)


def logs_in(sshd, account, key):
    return ssh(sshd, account, key).stdout == "logged-in\n"


def ostlink(account, *args):
    return subprocess.run([str(account.ostlink), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env={"PATH": os.environ["PATH"]}, timeout=WAIT)


@pytest.fixture
def account(ostlink_bin):
    made = Account(ostlink_bin)
    try:
        yield made
    finally:
        made.remove()


def acting_for(account, sshd):
    """root acting for the account, judged by the private sshd."""
    return ["--user", account.name, "--ssh-port", str(sshd.port), "--sshd-config", str(sshd.config_path)]


def start(tmp_path, *config):
    return sshd_fixture.start_sshd(tmp_path, authorized_keys_file=DEFAULT_FILES, config=config)


# The key in both files, or only in the second: remove takes it out of each
# file that holds it, names each, and the key no longer logs in.
@pytest.mark.parametrize("in_first", [True, False], ids=["in both files", "only in the second"])
def test_remove_covers_every_file_sshd_reads(tmp_path, account, in_first):
    sshd = start(tmp_path)
    try:
        lost, lost_line = account.new_key("lost")
        kept, kept_line = account.new_key("kept")
        first = account.write("authorized_keys", [kept_line] + ([lost_line] if in_first else []))
        second = account.write("authorized_keys2", [lost_line])
        assert logs_in(sshd, account, lost)

        listed = ostlink(account, "list", *acting_for(account, sshd))
        assert listed.returncode == 0, listed.stderr
        assert f"\n{first}:\n" in listed.stdout and f"\n{second}:\n" in listed.stdout
        assert listed.stdout.count(fingerprint(lost_line)) == (2 if in_first else 1)

        r = ostlink(account, "remove", "--yes", fingerprint(lost_line), *acting_for(account, sshd))
        assert (r.returncode, r.stderr) == (0, ""), r.stdout
        changed = [first, second] if in_first else [second]
        for path in changed:
            assert f"Removing from {path}:\n" in r.stdout and f"Removed 1 line from {path}.\n" in r.stdout
        assert not logs_in(sshd, account, lost)
        assert logs_in(sshd, account, kept)
        # Written as the account: the rewritten file is still its own.
        assert {os.stat(p).st_uid for p in (first, second)} == {account.uid}
    finally:
        sshd.stop()


# sshd's word after the change, for each way the key still comes in: a file
# the account cannot change (root's, in the account's directory), or an
# AuthorizedKeysCommand that prints it. The removal from the account's own
# file is done and said; the run still fails, naming what is left.
@pytest.mark.parametrize("through", ["unwritable file", "AuthorizedKeysCommand"])
def test_remove_says_when_sshd_still_admits_the_key(tmp_path, account, through):
    lost, lost_line = account.new_key("lost")
    fp = fingerprint(lost_line)
    config = []
    command_dir = None
    if through == "AuthorizedKeysCommand":
        # sshd runs the command only from a path that only root can change.
        command_dir = pathlib.Path(tempfile.mkdtemp(prefix="ol-akc-", dir="/run"))
        os.chmod(command_dir, 0o755)
        (command_dir / "keys").write_text(lost_line + "\n")
        script = command_dir / "print-keys"
        script.write_text(f"#!/bin/sh\ncat {command_dir / 'keys'}\n")
        os.chmod(script, 0o755)
        config = [f"AuthorizedKeysCommand {script} %u", "AuthorizedKeysCommandUser root"]
    sshd = start(tmp_path, *config)
    try:
        first = account.write("authorized_keys", [lost_line])
        second = account.ssh / "authorized_keys2"
        if through == "unwritable file":
            second.write_text(lost_line + "\n")
            os.chmod(second, 0o644)
        r = ostlink(account, "remove", "--yes", fp, *acting_for(account, sshd))
        assert r.returncode == 1
        assert f"Removed 1 line from {first}.\n" in r.stdout
        assert f"error: sshd still admits {fp} for {account.name} after the removal\n" in r.stderr
        if through == "unwritable file":
            assert r.stderr.splitlines()[-1].startswith(f"error: {fp} may still log in through {second} (")
            assert second.read_text() == lost_line + "\n"
        assert first.read_text() == ""
        assert logs_in(sshd, account, lost)
    finally:
        sshd.stop()
        if command_dir:
            shutil.rmtree(command_dir, ignore_errors=True)


# root pairs for the account: serve becomes it before anything is written,
# so the line lands in the account's own file, as its own, and logs in.
def test_root_pairs_for_the_account(tmp_path, account):
    sshd = start(tmp_path)
    try:
        work = account.base / "serve"
        work.mkdir(mode=0o700)
        os.chown(work, account.uid, account.gid)
        phone, phone_line = account.new_key("phone")
        code = work / "code"
        serve = subprocess.Popen(
            [str(account.ostlink), "serve", "--yes", "--user", account.name, "--advertise-host", "127.0.0.1",
             "--ssh-port", str(sshd.port), "--code-output", str(code), "--ttl", "30"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={"PATH": os.environ["PATH"], "TMPDIR": str(work)})
        try:
            deadline = time.monotonic() + WAIT
            while not (code.exists() and code.read_text().strip()) and serve.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            request = subprocess.run([str(account.ostlink), "request", "--code", code.read_text().strip(),
                                      "--public-key", str(phone.with_suffix(".pub")), "--device-name", "Pixel"],
                                     stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
            out, err = serve.communicate(timeout=WAIT)
        finally:
            if serve.poll() is None:
                os.kill(serve.pid, signal.SIGKILL)
                serve.wait()
        assert (serve.returncode, request.returncode) == (0, 0), (err, request.stderr)
        path = account.ssh / "authorized_keys"
        assert f"Added key to {path}\n" in out
        assert os.stat(path).st_uid == account.uid
        assert logs_in(sshd, account, phone)
        assert phone_line.split()[1] in path.read_text()
    finally:
        sshd.stop()


# A link the account planted in its own ~/.ssh is not followed: root acting
# for it neither shows nor changes what the link points at.
def test_a_planted_link_is_not_followed(tmp_path, account):
    sshd = start(tmp_path)
    try:
        _, secret_line = account.new_key("secret")
        lost, lost_line = account.new_key("lost")
        target = tmp_path / "roots-own"
        target.write_text(secret_line + "\n" + lost_line + "\n")
        account.write("authorized_keys", [lost_line])
        link = account.ssh / "authorized_keys2"
        account.as_self(lambda: os.symlink(target, link))
        listed = ostlink(account, "list", "--user", account.name, "--no-ssh-check")
        assert fingerprint(secret_line) not in listed.stdout
        assert f"{link} is a symbolic link" in listed.stderr
        r = ostlink(account, "remove", "--yes", fingerprint(lost_line), *acting_for(account, sshd))
        assert target.read_text() == secret_line + "\n" + lost_line + "\n"
        assert not logs_in(sshd, account, lost)
        assert r.returncode == 1 and f"may still log in through {link} (it cannot be read)" in r.stderr
    finally:
        sshd.stop()


# root without --user is sent to it, before anything is read or written;
# anyone else naming another account is told that only root can.
def test_root_is_told_to_act_for_the_owner(account):
    _, line = account.new_key("k")
    path = account.write("authorized_keys", [line])
    for command in (["list"], ["remove", "--yes", fingerprint(line)], ["serve", "--yes", "--no-ssh-check",
                                                                        "--advertise-host", "127.0.0.1"]):
        r = ostlink(account, *command, "--authorized-keys", str(path), "--no-ssh-check"
                    if command[0] != "serve" else "--ttl=5")
        assert (r.returncode, r.stderr) == (
            1, f"error: {path} belongs to {account.name}: run with --user {account.name}\n")
    assert path.read_text() == line + "\n"
    # root's own file in the account's directory: the rewrite beside it
    # would be root's, where the account can race it.
    theirs = account.ssh / "authorized_keys2"
    theirs.write_text(line + "\n")
    r = ostlink(account, "remove", "--yes", fingerprint(line), "--authorized-keys", str(theirs), "--no-ssh-check")
    assert (r.returncode, r.stderr) == (
        1, f"error: {account.ssh} belongs to {account.name}: run with --user {account.name}\n")
    assert theirs.read_text() == line + "\n"
    r = subprocess.run([str(account.ostlink), "list", "--user", "root", "--no-ssh-check"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, env={"PATH": os.environ["PATH"]}, timeout=WAIT,
                       user=account.uid)
    assert (r.returncode, r.stderr) == (
        1, "error: only root can act for another account: run ostlink as root instead of --user\n")


# The guard inside a real SSH session as the account: the session's key is
# the one removed, and the other keys are ones sshd's settings refuse (and
# with MaxAuthTries 2, several refused before one admitted: the query opens
# new connections as it goes); or the session's key lies in authorized_keys2
# and an unrelated key goes.
GUARD_CASES = [
    # (sshd settings, the other keys' (type, size), session key removed, allowed)
    (["RequiredRSASize 3072"], [("rsa", 2048)], True, False),
    (["PubkeyAcceptedAlgorithms ssh-ed25519"], [("rsa", 3072)], True, False),
    (["PubkeyAcceptedAlgorithms -ecdsa-sha2-*"], [("ecdsa", None)], True, False),
    (["RequiredRSASize 3072", "MaxAuthTries 2"], [("rsa", 2048)] * 4, True, False),
    (["RequiredRSASize 3072", "MaxAuthTries 2"], [("rsa", 2048)] * 4 + [("ed25519", None)], True, True),
    ([], [("ed25519", None)], False, True),
]


@pytest.mark.parametrize("settings, others, remove_session_key, allowed", GUARD_CASES,
                         ids=["RequiredRSASize", "only ed25519", "no ecdsa", "many refused", "many refused, then one",
                              "session key in the second file"])
def test_guard_counts_only_keys_sshd_admits(tmp_path, account, settings, others, remove_session_key, allowed):
    if any(s.startswith("RequiredRSASize") for s in settings) and sshd_fixture.SYSTEM_RELEASE < (9, 1):
        pytest.skip("this sshd has no RequiredRSASize")
    sshd = start(tmp_path, *settings)
    try:
        session, session_line = account.new_key("session")
        other_lines = [account.new_key(f"other{i}", *kind)[1] for i, kind in enumerate(others)]
        if remove_session_key:
            account.write("authorized_keys", [session_line] + other_lines)
            gone_line, gone_key = session_line, session
        else:
            account.write("authorized_keys", other_lines)
            account.write("authorized_keys2", [session_line])
            gone_line, gone_key = other_lines[0], account.keys / "other0"
        assert logs_in(sshd, account, session)
        r = ssh(sshd, account, session,
                f"{account.ostlink} remove --yes {fingerprint(gone_line)} --ssh-port {sshd.port}")
        if allowed:
            assert r.returncode == 0, r.stderr
            assert not logs_in(sshd, account, gone_key)
        else:
            assert r.returncode == 1
            assert "would leave no key to log in with" in r.stderr
            assert logs_in(sshd, account, gone_key)
        assert logs_in(sshd, account, session) == (not remove_session_key or not allowed)
    finally:
        sshd.stop()


# Other AuthorizedKeysFile forms, as sshd's view reads them from the private
# sshd's configuration: a %h entry other than the built-in ones, and an
# absolute %u entry in a directory root keeps (the account cannot change its
# file there: the key may still log in through it, exit status 1).
@pytest.mark.parametrize("form, accounts_own", [
    ("%h/.ssh/keys", True),
    ("{base}/by-user/%u", False),
], ids=["%h/.ssh/keys", "absolute %u"])
def test_other_authorized_keys_file_forms(tmp_path, account, form, accounts_own):
    value = form.format(base=account.base)
    by_user = account.base / "by-user"
    by_user.mkdir(mode=0o755)
    sshd = sshd_fixture.start_sshd(tmp_path, authorized_keys_file=value)
    try:
        lost, lost_line = account.new_key("lost")
        path = pathlib.Path(value.replace("%h", str(account.home)).replace("%u", account.name))
        if accounts_own:
            account.as_self(lambda: path.write_text(lost_line + "\n"))
        else:
            path.write_text(lost_line + "\n")
            os.chmod(path, 0o644)
        assert logs_in(sshd, account, lost)
        listed = ostlink(account, "list", "--json", *acting_for(account, sshd))
        rows = json.loads(listed.stdout or "[]")
        if not rows or rows[0]["sshd_view"].startswith("the built-in defaults"):
            pytest.skip("sshd's view is not read from its configuration here")
        assert [r["file"] for r in rows] == [str(path)]
        r = ostlink(account, "remove", "--yes", fingerprint(lost_line), *acting_for(account, sshd))
        if accounts_own:
            assert (r.returncode, r.stderr) == (0, "")
            assert not logs_in(sshd, account, lost)
        else:
            assert r.returncode == 1
            assert f"{fingerprint(lost_line)} may still log in through {path} (" in r.stderr
            assert logs_in(sshd, account, lost)
    finally:
        sshd.stop()


# The query comes from 127.0.0.1; a session over ::1 whose other key admits
# only ::1 (from=) keeps that key as its way in on its line's word alone.
def test_guard_judges_a_from_line_the_query_cannot_reach(tmp_path, account):
    if not sshd_fixture._ipv6_loopback_available():
        pytest.skip("this machine has no IPv6 loopback")
    sshd = sshd_fixture.start_sshd(tmp_path, listen=("127.0.0.1", "::1"), authorized_keys_file=DEFAULT_FILES)
    try:
        session, session_line = account.new_key("session")
        other, other_line = account.new_key("other")
        account.write("authorized_keys", [session_line, 'from="::1" ' + other_line])
        r = subprocess.run(
            ["ssh", "-i", str(session), "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
             "-p", str(sshd.port), f"{account.name}@::1",
             f"{account.ostlink} remove --yes {fingerprint(session_line)} --ssh-port {sshd.port}"],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
        assert r.returncode == 0, r.stderr
        assert not logs_in(sshd, account, session)
    finally:
        sshd.stop()
