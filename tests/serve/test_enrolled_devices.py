# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Enrolled lines say which device they are, and `ostlink list` / `ostlink
remove` read and take them out again: a pairing on the private sshd, a login
with the recorded line, and removals that keep every other byte."""

import json
import os
import re
import subprocess

import pexpect
import pytest

from serve_window import WAIT, enrolled_pattern, env_without_user, fingerprint
from sshd_fixture import current_user

DATE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"


def ssh_login(sshd, private_key):
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(private_key), "-o", "IdentitiesOnly=yes",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", str(sshd.port),
         f"{current_user()}@{sshd.host}", "echo logged-in"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)


def ostlink(ostlink_bin, *args, env=None):
    return subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env or env_without_user(), timeout=WAIT)


def new_key(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", f"{name}@test", "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    return path.with_suffix(".pub").read_text().strip()


def record(name, date="2026-12-16T10:19:12Z"):
    return f"ostlink:v1,date={date},name={name.replace(' ', '%20')}"


# The whole road: the approved name and the date land in the line, sshd
# still takes the line for a login, list shows it, remove takes it out.
def test_pairing_records_the_device_and_the_line_logs_in(paired, sshd, ostlink_bin):
    w, phone = paired
    w.popen()
    req = phone.request(w.code(), device_name="Alice's iPhone")
    assert w.wait_exit() == 0
    assert req.wait(timeout=WAIT) == 0
    content = w.authorized_keys.read_text()
    line = re.fullmatch(enrolled_pattern(phone.public_line, "Alice's%20iPhone") + "\n", content)
    assert line, content

    login = ssh_login(sshd, phone.public_path.with_suffix(""))
    assert (login.returncode, login.stdout) == (0, "logged-in\n"), login.stderr

    keys = ["--authorized-keys", str(w.authorized_keys)]
    listed = ostlink(ostlink_bin, "list", "--no-log", *keys)
    assert listed.returncode == 0
    rows = listed.stdout.decode().splitlines()
    assert rows[5] == f"   1  ED25519     {fingerprint(phone.public_line)}"
    assert re.fullmatch(r'      "Alice\'s iPhone" {26}\d{4}-\d\d-\d\d  -', rows[6]), rows[6]

    as_json = json.loads(ostlink(ostlink_bin, "list", "--json", *keys).stdout)
    assert len(as_json) == 1
    entry = as_json[0]
    assert (entry["device"], entry["comment"], entry["fingerprint"]) == (
        "Alice's iPhone", "phone@test", fingerprint(phone.public_line))
    assert re.fullmatch(DATE, entry["enrolled"])

    removed = ostlink(ostlink_bin, "remove", "--yes", "Alice's iPhone", *keys, "--ssh-port", str(sshd.port))
    assert (removed.returncode, removed.stderr) == (0, b"")
    assert removed.stdout.decode().endswith(f"Removed 1 line from {w.authorized_keys}.\n")
    assert w.authorized_keys.read_text() == ""
    assert ssh_login(sshd, phone.public_path.with_suffix("")).returncode != 0


# A removal takes every line of that key (also a copy under other options)
# and leaves every other byte as it was: comments, blank lines, CRLF, a last
# line without a line feed, the file mode.
@pytest.mark.parametrize("by", ["fingerprint", "name"])
def test_remove_keeps_every_other_byte(tmp_path, ostlink_bin, by):
    device = new_key(tmp_path, "device")
    laptop = new_key(tmp_path, "laptop")
    keep_head = f"# hand-made\r\n\n{laptop}\r\n"
    path = tmp_path / "authorized_keys"
    path.write_bytes((keep_head + f"{device} {record('Pixel 9')}\n" + "  # Pixel 9\n"
                      + f'from="10.0.0.1" {device.rsplit(" ", 1)[0]} other\r\n' + "restrict " + laptop).encode())
    os.chmod(path, 0o640)
    selector = fingerprint(device) if by == "fingerprint" else "Pixel 9"
    r = ostlink(ostlink_bin, "remove", selector, "--yes", "--authorized-keys", str(path), "--no-ssh-check")
    assert (r.returncode, r.stderr) == (0, b"")
    out = r.stdout.decode()
    assert out.startswith(f"Removing from {path}:\n")
    assert out.count(fingerprint(device)) == 2
    assert out.endswith(f"Removed 2 lines from {path}.\n")
    assert path.read_bytes() == (keep_head + "  # Pixel 9\n" + "restrict " + laptop).encode()
    assert os.stat(path).st_mode & 0o777 == 0o640


# What remove refuses, each with its own words and the file untouched.
REFUSALS = [
    pytest.param(["Nobody"], False, "no key in {path} matches \"Nobody\"", id="no match"),
    pytest.param(["laptop@test"], False, "no key in {path} matches \"laptop@test\"", id="a comment never selects"),
    pytest.param(["Twin", "--yes"], False, "Twin matches 2 keys; add --all to remove them all",
                 id="two devices of one name"),
    pytest.param(["Twin", "--all"], False,
                 "remove asks for confirmation on a terminal; add --yes to remove without asking",
                 id="no terminal to ask on"),
    pytest.param(["SHA256:abc", "--yes"], False, "SHA256:abc is too short to select a key: give at least 12 "
                 "characters after SHA256:, or the whole fingerprint", id="too short a fingerprint"),
    pytest.param(["SHA256:a*c", "--yes"], False, "SSH fingerprint is not valid Base64", id="not a fingerprint"),
    pytest.param(["Twin", "--all", "--yes"], True,
                 "inside an SSH session, this would leave no key to log in with; add --force to remove it anyway",
                 id="the last way in, inside SSH"),
]


@pytest.mark.parametrize("args, ssh_connection, error", REFUSALS)
def test_remove_refuses(tmp_path, ostlink_bin, args, ssh_connection, error):
    twin_a = new_key(tmp_path, "a")
    twin_b = new_key(tmp_path, "b")
    laptop = new_key(tmp_path, "laptop")
    path = tmp_path / "authorized_keys"
    # The laptop key runs a forced command, so it is no way in.
    content = (f'command="true" {laptop}\n{twin_a} {record("Twin")}\n{twin_b} {record("Twin")}\n').encode()
    path.write_bytes(content)
    env = env_without_user()
    if ssh_connection:
        env["SSH_CONNECTION"] = "127.0.0.1 50000 127.0.0.1 22"
    r = ostlink(ostlink_bin, "remove", *args, "--authorized-keys", str(path), env=env)
    assert r.returncode == 1
    assert r.stderr.decode() == f"error: {error.format(path=path)}\n"
    assert path.read_bytes() == content


# The guard lets a removal through when another key still lets one in, or
# with --force.
@pytest.mark.parametrize("extra, flags", [("usable", []), ("none", ["--force"])])
def test_remove_inside_ssh_when_allowed(tmp_path, ostlink_bin, extra, flags):
    device = new_key(tmp_path, "device")
    laptop = new_key(tmp_path, "laptop")
    path = tmp_path / "authorized_keys"
    other = f"{laptop}\n" if extra == "usable" else f'restrict,command="x" {laptop}\n'
    path.write_text(other + f"{device} {record('Pixel')}\n")
    env = env_without_user()
    env["SSH_CONNECTION"] = "127.0.0.1 50000 127.0.0.1 22"
    r = ostlink(ostlink_bin, "remove", "Pixel", "--yes", *flags, "--authorized-keys", str(path), env=env)
    assert r.returncode == 0, r.stderr
    assert path.read_text() == other


# At a terminal the user sees what goes and answers y/N; no keeps the file.
@pytest.mark.parametrize("answer, removed", [("n", False), ("", False), ("y", True)])
def test_remove_asks_at_a_terminal(tmp_path, ostlink_bin, answer, removed):
    device = new_key(tmp_path, "device")
    path = tmp_path / "authorized_keys"
    content = f"{device} {record('Pixel')}\n"
    path.write_text(content)
    child = pexpect.spawn(str(ostlink_bin), ["remove", "Pixel", "--authorized-keys", str(path)],
                          env=env_without_user(), timeout=WAIT, encoding="utf-8")
    try:
        child.expect_exact(f"Removing from {path}:\r\n")
        child.expect_exact(fingerprint(device))
        child.expect_exact("Remove? [y/N] ")
        child.sendline(answer)
        child.expect_exact(f"Removed 1 line from {path}.\r\n" if removed else "Nothing removed.\r\n")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0
    assert path.read_text() == ("" if removed else content)


# Lines an older ostlink wrote, before names had one normal form, with a
# trailing space and a no-break space: they read back, list as the names they
# show (flagged as one name), and remove by that name.
def test_lines_of_an_older_ostlink(tmp_path, ostlink_bin):
    alice = new_key(tmp_path, "alice")
    work_a = new_key(tmp_path, "work_a")
    work_b = new_key(tmp_path, "work_b")
    path = tmp_path / "authorized_keys"
    path.write_text(f"{alice} ostlink:v1,date=2026-12-16T10:19:12Z,name=Alice's%20iPhone\n"
                    f"{work_a} ostlink:v1,date=2026-12-17T10:19:12Z,name=Work%20phone%20\n"
                    f"{work_b} ostlink:v1,date=2026-12-18T10:19:12Z,name=Work%C2%A0phone\n")
    keys = ["--authorized-keys", str(path)]
    listed = ostlink(ostlink_bin, "list", "--no-log", *keys)
    assert listed.returncode == 0, listed.stderr
    rows = listed.stdout.decode().splitlines()[5:]
    assert rows[1].startswith('      "Alice\'s iPhone"  ') and rows[2].startswith("   2  ED25519")
    assert rows[3].startswith('      "Work phone"  ') and rows[4] == "      same name as line 3"
    assert rows[6].startswith('      "Work phone"  ') and rows[7] == "      same name as line 2"
    entries = json.loads(ostlink(ostlink_bin, "list", "--json", *keys).stdout)
    assert [(e["device"], e["same_name_group"]) for e in entries] == [
        ("Alice's iPhone", None), ("Work phone ", 2), ("Work\u00a0phone", 2)]

    twice = ostlink(ostlink_bin, "remove", "--yes", "Work phone", *keys)
    assert twice.returncode == 1
    assert twice.stderr.decode() == "error: Work phone matches 2 keys; add --all to remove them all\n"
    removed = ostlink(ostlink_bin, "remove", "--yes", "Alice's iPhone", *keys)
    assert removed.returncode == 0, removed.stderr
    both = ostlink(ostlink_bin, "remove", "--yes", "--all", "Work\u00a0phone", *keys)
    assert both.returncode == 0, both.stderr
    assert both.stdout.decode().endswith(f"Removed 2 lines from {path}.\n")
    assert path.read_text() == ""
