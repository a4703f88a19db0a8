# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`remove` selects by fingerprint (whole, or a unique start) or by recorded
name; when nothing matches it offers back what the person may have meant,
each with the command that removes it."""

import base64
import hashlib
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "store"))

import sshd_differential as diff  # noqa: E402
from sshd_fixture import start_sshd  # noqa: E402

NO_MATCH = "error: no key in {path} matches \"{selector}\"\n"


def new_key(directory, name, comment):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", comment, "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    return path.with_suffix(".pub").read_text().strip()


def fingerprint(line):
    digest = hashlib.sha256(base64.b64decode(line.split()[1])).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


def record(escaped_name):
    return f"ostlink:v1,date=2026-12-16T10:19:12Z,name={escaped_name}"


@pytest.fixture
def keys(tmp_path):
    """Line 1 a hand-added laptop key, 2 and 3 enrolled phones, 4 a phone an
    older ostlink recorded under the laptop key's fingerprint."""
    laptop = new_key(tmp_path, "laptop", "user@laptop")
    alice = new_key(tmp_path, "alice", "a@phone")
    work = new_key(tmp_path, "work", "w@phone")
    hostile = new_key(tmp_path, "hostile", "h@phone")
    path = tmp_path / "authorized_keys"
    curly = record("Alice\u2019s%20iPhone")
    path.write_text(f"{laptop}\n{alice} {curly}\n{work} {record('Work%20Phone')}\n"
                    f"{hostile} {record(fingerprint(laptop))}\n")
    return path, [fingerprint(k) for k in (laptop, alice, work, hostile)]


def remove(ostlink_bin, path, *args):
    return subprocess.run([str(ostlink_bin), "remove", *args, "--authorized-keys", str(path)],
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


# selector (with {fp1}.. for the fingerprints) -> the hint's reason and line,
# or None when nothing comes close.
NEAR_MISSES = [
    pytest.param("user@laptop", [(1, "line 1, whose comment is (user@laptop); a comment does not select")],
                 id="a comment"),
    pytest.param("1", [(1, "line 1")], id="the line number list shows"),
    pytest.param("work phone", [(3, 'line 3, recorded as "Work Phone"')], id="the name in another case"),
    pytest.param("Alice's iPhone", [(2, 'line 2, recorded as "Alice\u2019s iPhone"')],
                 id="a straight apostrophe for a curly one"),
    pytest.param("{fp3_lower_start}", [(3, "line 3, whose fingerprint starts so")],
                 id="a fingerprint start in lower case"),
    pytest.param("{fp3_bare_start}", [(3, "line 3, whose fingerprint starts so")],
                 id="a fingerprint start without SHA256:"),
    # Typos: a few edits from a recorded name or a fingerprint start.
    pytest.param("Wrok Phone", [(3, 'line 3, recorded as "Work Phone"')], id="two letters swapped"),
    pytest.param("Alice's iPhon", [(2, 'line 2, recorded as "Alice\u2019s iPhone"')], id="a letter missing"),
    pytest.param("{fp3_one_wrong}", [(3, "line 3, whose fingerprint is close to it")],
                 id="one wrong character of a fingerprint"),
    pytest.param("Nobody", None, id="nothing close"),
    pytest.param("Work", None, id="a short word is no typo of a long name"),
]


@pytest.mark.parametrize("selector, hints", NEAR_MISSES)
def test_near_misses_say_what_would_match(keys, ostlink_bin, selector, hints):
    path, fps = keys
    content = path.read_bytes()
    # Hints compare fingerprints in any case: the wrong character must differ
    # from the right one in every case.
    wrong = "B" if fps[2][30].lower() != "b" else "C"
    selector = selector.format(fp3_lower_start=fps[2][:20].lower(), fp3_bare_start=fps[2][7:21],
                               fp3_one_wrong=fps[2][:30] + wrong + fps[2][31:])
    r = remove(ostlink_bin, path, "--yes", selector)
    assert r.returncode == 1
    assert r.stderr.decode() == NO_MATCH.format(path=path, selector=selector)
    expected = "" if hints is None else "No key is recorded under that name or fingerprint. Close to it:\n" + "".join(
        f"  {reason}:\n    ostlink remove {fps[line - 1]} --authorized-keys {path}\n" for line, reason in hints)
    assert r.stdout.decode() == expected
    assert path.read_bytes() == content


# A start of at least 12 characters after SHA256: that one key has selects
# it, and what is removed is shown with the whole fingerprint; a shorter one
# is no fingerprint, but still gets its hint.
def test_a_unique_fingerprint_start_selects(keys, ostlink_bin):
    path, fps = keys
    short = remove(ostlink_bin, path, "--yes", fps[2][:7 + 11])
    assert short.returncode == 1
    assert short.stderr.decode() == (f"error: {fps[2][:18]} is too short to select a key: give at least 12 "
                                     "characters after SHA256:, or the whole fingerprint\n")
    assert "  line 3, whose fingerprint starts so:\n" in short.stdout.decode()

    r = remove(ostlink_bin, path, "--yes", fps[2][:7 + 12])
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    assert f"   3  ED25519     {fps[2]}\n" in out
    assert out.endswith(f"Removed 1 line from {path}.\n")
    assert "Work%20Phone" not in path.read_text()


# The laptop key's fingerprint is also what an older ostlink recorded as the
# hostile phone's name: neither key is removed, and the way to each is said.
# The start offered for the laptop then removes the laptop alone.
def test_a_fingerprint_that_is_also_a_name_is_ambiguous(keys, ostlink_bin):
    path, fps = keys
    content = path.read_bytes()
    r = remove(ostlink_bin, path, "--yes", "--all", fps[0])
    assert r.returncode == 1
    assert r.stderr.decode() == (
        f"error: {fps[0]} is the fingerprint of line 1 and the recorded name of line 4; give the start of the "
        f"one you mean: {fps[0][:23]} (line 1) or {fps[3][:23]} (line 4)\n")
    assert path.read_bytes() == content

    r = remove(ostlink_bin, path, "--yes", fps[0][:23])
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().endswith(f"Removed 1 line from {path}.\n")
    assert path.read_bytes() == b"".join(content.splitlines(keepends=True)[1:])


# The lines of a file are mostly settled by a quick look, without reading
# them whole: a key spelt otherwise than canonically, on no other line, must
# still be found. sshd itself says that each spelling lets the key in before
# its removal, and that nothing does after.
def test_a_fingerprint_finds_its_key_in_any_spelling(tmp_path, ostlink_bin, testkit_bin):
    kept, gone = (" ".join(new_key(tmp_path, name, "").split()[:2]) for name in ("kept", "gone"))
    b64 = gone.split()[1]
    spellings = [
        f"ssh-ed25519 {b64[:9]}\v\r{b64[9:]}".encode(),
        f"restrict\tssh-ed25519\t{diff.short_name(b64, b'ED25519')} c\r".encode(),
        f"{gone}".encode() + b"\0 junk",
    ]
    sshd = start_sshd(tmp_path, extra_config=diff.SSHD_CONFIG)
    oracle = diff.Oracle(testkit_bin, sshd)
    path = tmp_path / "authorized_keys"
    others = b"".join(f"{kept} k{i}\n".encode() for i in range(3))
    try:
        for line in spellings:
            assert oracle.admits(line, gone), line
            path.write_bytes(others + line + b"\n" + others)
            r = remove(ostlink_bin, path, "--yes", "--no-ssh-check", diff.fingerprint(gone))
            assert r.returncode == 0, (line, r.stderr)
            assert r.stdout.decode().endswith(f"Removed 1 line from {path}.\n")
            after = path.read_bytes()
            assert after == others + others
            assert not oracle.admits(after.rstrip(b"\n"), gone)
            assert oracle.admits(after.rstrip(b"\n"), kept)
    finally:
        oracle.close()
        sshd.stop()
