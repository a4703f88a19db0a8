# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""ostlink reads authorized_keys as sshd does, judged by a private sshd with
public-key queries: `list`'s verdict on a table of spellings and options
(and a short generated run), `remove` taking out every spelling of a key
and nothing else, and the lock-out guard against what really logs in.

The system's sshd judges, or with OSTLINK_SSHD_BUILD=8.0p1 (and
OPENSSH_SOURCES) that release's; ostlink is told which release it is."""

import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import sshd_differential as diff  # noqa: E402
from sshd_fixture import SYSTEM_RELEASE, current_user, openssh_builds, start_sshd  # noqa: E402

WAIT = 60
# Lines of the differential table: its fixed spellings, then generated ones.
TABLE_LINES = 400
SSH_ENV = {"SSH_CONNECTION": f"{diff.CLIENT} 40000 {diff.CLIENT} 22"}


def build_under_test():
    """The OpenSSH build OSTLINK_SSHD_BUILD names, or None for the system's."""
    name = os.environ.get("OSTLINK_SSHD_BUILD")
    if not name:
        return None
    builds, why = openssh_builds([name])
    if not builds:
        pytest.skip(f"OSTLINK_SSHD_BUILD={name}: {why}")
    return builds[0]


BUILD = None


@pytest.fixture(scope="module", autouse=True)
def build():
    global BUILD
    BUILD = build_under_test()
    return BUILD


def release():
    return BUILD.release if BUILD else SYSTEM_RELEASE


@pytest.fixture
def oracle(tmp_path, testkit_bin):
    sshd = start_sshd(tmp_path, extra_config=diff.sshd_config(release()), build=BUILD)
    o = diff.Oracle(testkit_bin, sshd)
    try:
        yield o
    finally:
        o.close()
        sshd.stop()


def keys_dir(tmp_path):
    return tmp_path / "keys"


@pytest.fixture
def keys(tmp_path):
    d = keys_dir(tmp_path)
    d.mkdir()
    return diff.make_keys(d)


def ostlink(ostlink_bin, *args, extra_env=None):
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
    env.update(diff.release_env(release()))
    env.update(extra_env or {})
    return subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                          timeout=WAIT)


def file_admits(oracle, content: bytes, key: str) -> bool:
    """Whether sshd lets `key` in with this whole file."""
    return oracle.admits(content.rstrip(b"\n"), key)


# The table of spellings and options, then a few hundred generated lines:
# for every one, `list`'s verdict (key, accepted, expired, from=) equals
# sshd's answer.
def test_list_agrees_with_sshd(ostlink_bin, testkit_bin):
    judged, disagreements = diff.run(ostlink_bin, testkit_bin, TABLE_LINES, seed=1, build=BUILD)
    assert judged >= TABLE_LINES
    assert disagreements == []


# Each spelling sshd reads as the key, between other lines: remove takes out
# every line of that key, sshd then refuses it, the other key logs in as
# before, and every other byte stays.
def test_remove_takes_out_every_spelling(tmp_path, ostlink_bin, oracle, keys, record_property):
    ed, other = keys[0], keys[1]
    path = tmp_path / "authorized_keys"
    spellings = [line for key, line in diff.table_lines(keys) if key == ed]
    kept = [b"# hand-written\r", other.encode() + b" other\xe9", b"", b"\v" + ed.encode()]
    assert not oracle.admits(kept[3], ed)  # sshd ignores the indented copy; so may we
    tried = 0
    for spelling in spellings:
        if not oracle.admits(spelling, ed):
            continue
        tried += 1
        content = b"\n".join([kept[0], spelling, kept[1], kept[2], ed.encode() + b" again", kept[3]]) + b"\n"
        path.write_bytes(content)
        os.chmod(path, 0o600)
        assert file_admits(oracle, content, other)
        removed = ostlink(ostlink_bin, "remove", "--yes", diff.fingerprint(ed), "--authorized-keys", str(path))
        assert removed.returncode == 0, (spelling, removed.stderr)
        assert removed.stdout.decode(errors="replace").endswith(f"Removed 2 lines from {path}.\n"), spelling
        assert path.read_bytes() == b"\n".join(kept) + b"\n", spelling
        after = path.read_bytes()
        assert not file_admits(oracle, after, ed), spelling
        assert file_admits(oracle, after, other), spelling
    record_property("spellings", tried)  # for the release matrix's row
    assert tried >= 10


# Inside an SSH session from 127.0.0.1, removing the one plain key is
# allowed exactly when the other line still lets its key in for a shell:
# sshd admits it now (a real query) and it runs no forced command.
GUARD_LINES = [
    ("canonical", "{k}", False),
    ("restrict", "restrict {k}", False),
    ("unknown option", 'foo="1" {k}', False),
    ("expiry-time hour 24", 'expiry-time="20991231240000Z" {k}', False),
    ("expiry-time with UTC", 'expiry-time="20991231UTC" {k}', False),
    ("expired", 'expiry-time="20200101Z" {k}', False),
    ("from= excluding the client", 'from="!127.0.0.1,*" {k}', False),
    ("from= the client", 'from="127.0.0.0/8" {k}', False),
    ("from= a name sshd would look up", 'from="localhost" {k}', False),
    ("vertical-tab indent", "\v{k}", False),
    ("no-break space after the options", "restrict\u00a0{k}", False),
    ("cert-authority", "cert-authority {k}", False),
    ("principals= without cert-authority", 'principals="root" {k}', False),
    ("forced command", 'command="true" {k}', True),
    # What releases read apart.
    ("verify-required", "verify-required {k}", False),
    ("no-touch-required", "no-touch-required {k}", False),
    ("a day strptime reads in part", 'expiry-time="20991299" {k}', False),
    ("a mask after a space", 'from="127.0.0.0/ 8" {k}', False),
    ("a CR inside the Base64", "{t} {b1}\r{b2}", False),
    ("rsa-sha2-512 over the RSA key", "rsa-sha2-512 {b1}{b2}", False),
]


@pytest.mark.parametrize("why, template, forced", GUARD_LINES, ids=[g[0] for g in GUARD_LINES])
def test_guard_matches_real_logins(tmp_path, ostlink_bin, oracle, keys, why, template, forced):
    doomed, other = keys[0], keys[-1]
    t, b = other.split()
    rest = template.format(k=other, t=t, b1=b[:20], b2=b[20:]).encode("utf-8")
    content = doomed.encode() + b"\n" + rest + b"\n"
    path = tmp_path / "authorized_keys"
    path.write_bytes(content)
    os.chmod(path, 0o600)
    way_in = oracle.admits(rest, other) and not forced
    removed = ostlink(ostlink_bin, "remove", "--yes", diff.fingerprint(doomed), "--authorized-keys", str(path),
                      extra_env=SSH_ENV)
    if way_in:
        assert removed.returncode == 0, removed.stderr
        assert path.read_bytes() == rest + b"\n"
    else:
        assert removed.returncode == 1
        assert b"this would leave no key to log in with" in removed.stderr
        assert path.read_bytes() == content


# A DSA key is no way in to count on: sshd's default algorithms have refused
# it since OpenSSH 7.0 (this sshd refuses it too), so removing the last other
# key is refused although the DSA line reads as a key.
def test_guard_does_not_count_a_dsa_key(tmp_path, ostlink_bin, oracle, keys):
    d = tmp_path / "dsa"
    made = subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "dsa", "-C", "", "-f", str(d)],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    if made.returncode != 0:
        pytest.skip("this ssh-keygen makes no DSA keys")
    dsa = " ".join(d.with_suffix(".pub").read_text().split()[:2])
    assert not oracle.admits(dsa.encode(), dsa)
    content = (keys[0] + "\n" + dsa + "\n").encode()
    path = tmp_path / "authorized_keys"
    path.write_bytes(content)
    os.chmod(path, 0o600)
    removed = ostlink(ostlink_bin, "remove", "--yes", diff.fingerprint(keys[0]), "--authorized-keys", str(path),
                      extra_env=SSH_ENV)
    assert removed.returncode == 1
    assert b"this would leave no key to log in with" in removed.stderr
    assert path.read_bytes() == content


# Inside a real SSH session (logged in with the key to remove, the session's
# own SSH_CONNECTION), the other line must let its key in for the guard to
# allow the removal. Told the release, ostlink answers as sshd does; not told
# (as inside any session today), it may refuse more, never allow a lock-out.
SESSION_LINES = [
    ("canonical", "{k}"),
    ("expiry-time with Z", 'expiry-time="20991231Z" {k}'),
    ("verify-required", "verify-required {k}"),
]


@pytest.mark.parametrize("why, template", SESSION_LINES, ids=[g[0] for g in SESSION_LINES])
def test_guard_inside_a_real_session(tmp_path, ostlink_bin, oracle, keys, why, template):
    doomed, other = keys[0], keys[-1]
    rest = template.format(k=other).encode()
    way_in = oracle.admits(rest, other)
    path = oracle.sshd.authorized_keys
    for told in (True, False):
        content = doomed.encode() + b"\n" + rest + b"\n"
        path.write_bytes(content)
        env = " ".join(f"{k}={v}" for k, v in diff.release_env(release()).items()) if told else ""
        command = f"{env} {ostlink_bin} remove --yes {diff.fingerprint(doomed)} --authorized-keys {path}"
        r = subprocess.run(
            ["ssh", "-F", "/dev/null", "-i", str(keys_dir(tmp_path) / "key0"), "-o", "IdentitiesOnly=yes",
             "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
             "-p", str(oracle.sshd.port), f"{current_user()}@{oracle.sshd.host}", command],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
        assert r.returncode != 255, r.stderr  # the login itself worked
        allowed = r.returncode == 0
        if told:
            assert allowed == way_in, (told, r.stderr)
        else:
            assert way_in or not allowed, r.stderr
        assert (path.read_bytes() == rest + b"\n") == allowed
