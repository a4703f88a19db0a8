# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`remove --expired` takes out every line of an enrolled device that sshd
refuses because its expiry time has passed, and nothing else: not the live
line of the same key (a renewal), not an expired line someone wrote by hand,
not a pairing credential. It shows them first, asks once, and keeps the
lock-out guard."""

import subprocess

import pytest

KEYS = {
    "tablet": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX",
    "phone": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ",
    "laptop": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIkqeTGvaTyfqtXO9paWzBqExxqGo5MPWCdXaW2AvNSJ",
    "spare": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIPmWkyh3OFDYA+S6tgv/kExONxmKbShOOQS20ZT3SBqm",
}
FINGERPRINTS = {
    "tablet": "SHA256:2/Js7AAMUrPUQrVnfsmnMXTlXwOF+hp2bo7h22utuAE",
    "phone": "SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM",
}


def record(name):
    return f"ostlink:v1,date=2026-12-16T10:19:12Z,name={name}"


# Line by line, with whether --expired takes it.
MIX = [
    (f'restrict,pty,expiry-time="20200101000000Z" {KEYS["tablet"]} t@x {record("Old%20tablet")}', True),
    (f'expiry-time="20990101000000Z",from="192.0.2.0/24" {KEYS["tablet"]} t@x {record("Old%20tablet")}', False),
    (f'expiry-time="20200101" {KEYS["phone"]} {record("Lent%20phone")}\r', True),
    (f'expiry-time="20200101Z" {KEYS["laptop"]} my own, by hand', False),
    (f'{KEYS["laptop"]} me@laptop', False),
    ("# a comment", False),
    (f'restrict,command="\'/bin/ostlink\' exchange --socket \'/tmp/gone/exchange.sock\'",expiry-time="20200101Z" '
     f'{KEYS["spare"]} ostlink temporary credential ostlink-temporary', False),
    (f'bogus-option,expiry-time="20200101Z" {KEYS["spare"]} {record("Broken")}', False),
]


def remove(ostlink_bin, path, *args, env=None):
    return subprocess.run([str(ostlink_bin), "remove", "--expired", *args, "--authorized-keys", str(path)],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30, env=env)


@pytest.fixture
def mixed(tmp_path):
    path = tmp_path / "authorized_keys"
    path.write_bytes("".join(line + "\n" for line, _ in MIX).encode())
    return path


def test_only_lapsed_devices_go(ostlink_bin, mixed):
    r = remove(ostlink_bin, mixed, "--yes")
    assert r.returncode == 0, r.stderr
    assert mixed.read_bytes() == "".join(line + "\n" for line, goes in MIX if not goes).encode()
    # What goes is shown first, each with its whole fingerprint; what an
    # expired line of someone's own is, is said.
    assert r.stdout.startswith(f"Kept line 4 of {mixed}, expired too: ostlink did not enrol it.\n"
                               f"Removing from {mixed}:\n"), r.stdout
    shown = r.stdout.split(f"Removing from {mixed}:\n")[1]
    assert shown.count("expired") == 2 and '"Old tablet"' in shown and '"Lent phone"' in shown
    assert FINGERPRINTS["tablet"] in shown and FINGERPRINTS["phone"] in shown
    assert r.stdout.endswith(f"Removed 2 lines from {mixed}.\n")
    again = remove(ostlink_bin, mixed, "--yes")
    assert again.returncode == 0 and again.stdout.endswith(f"No enrolled device in {mixed} has expired.\n")
    assert mixed.read_bytes() == "".join(line + "\n" for line, goes in MIX if not goes).encode()


def test_asks_once_and_keeps_the_guard(ostlink_bin, mixed, tmp_path):
    before = mixed.read_bytes()
    r = remove(ostlink_bin, mixed)
    assert r.returncode == 1
    assert r.stderr == "error: remove asks for confirmation on a terminal; add --yes to remove without asking\n"
    # Inside an SSH session a removal must leave a key to log in with; the
    # only one here lets no client in without a from= it can judge.
    only_lapsed = tmp_path / "lapsed"
    only_lapsed.write_text(MIX[0][0] + "\n" + MIX[2][0] + "\n")
    env = {"PATH": "/usr/bin:/bin", "SSH_CONNECTION": "192.0.2.7 50122 192.0.2.1 22"}
    r = remove(ostlink_bin, only_lapsed, "--yes", env=env)
    assert r.returncode == 1 and "this would leave no key to log in with" in r.stderr, r.stderr
    r = remove(ostlink_bin, only_lapsed, "--yes", "--force", env=env)
    assert r.returncode == 0 and only_lapsed.read_text() == ""
    # The live line of a lapsed key is a way in, and stays.
    renewed = f'{KEYS["tablet"]} t@x {record("Old%20tablet")}\n'
    only_lapsed.write_text(MIX[0][0] + "\n" + renewed)
    r = remove(ostlink_bin, only_lapsed, "--yes", "--no-ssh-check", env=env)
    assert r.returncode == 0, r.stderr
    assert only_lapsed.read_text() == renewed
    assert mixed.read_bytes() == before
