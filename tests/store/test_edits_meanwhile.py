# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Another program edits authorized_keys in place while ostlink rewrites it:
at the very moment a `remove`, or the end of a pairing window, has read the
file and not yet renamed its new copy (a preloaded shim runs the edit just
before the copy is flushed). Whatever the edit, not one of its bytes may be
undone: the change is made again from a fresh read, and a private sshd's
answers show every key as its owner left it, the one they disabled refused."""

import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import sshd_differential as diff  # noqa: E402
from sshd_fixture import start_sshd  # noqa: E402

WAIT = 60
FILLER = b"".join(b"# filler %03d %s\n" % (i, b"f" * 90) for i in range(30))  # about 3 KiB
FAKE_FINGERPRINT = "SHA256:" + "A" * 43

# The other program, run by the shim at that moment: sys.argv = [case, path].
EDITOR = r'''
import os, sys
case, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
if len(sys.argv) > 3:
    open(sys.argv[3], "w").close()  # read: the edit comes next
def poke(offset, byte):
    fd = os.open(path, os.O_WRONLY)
    os.pwrite(fd, byte, offset)
    os.close(fd)
def rewrite(content):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(content)
if case == "offset 0":
    poke(0, b"#")
elif case == "middle":
    poke(data.rindex(b"\n", 0, data.index(b"MIDDLE")) + 1, b"#")
elif case == "last 4 KiB":
    poke(data.rindex(b"\n", 0, data.index(b"LAST")) + 1, b"#")
elif case == "edit plus append":
    poke(0, b"#")
    with open(path, "ab") as f:
        f.write(b"# appended\n")
elif case == "truncate and rewrite shorter":
    at = data.index(b"MIDDLE")
    rewrite(data[data.rindex(b"\n", 0, at) + 1:data.index(b"\n", at) + 1])
elif case == "rewrite longer in place":
    rewrite(b"#" + data[1:] + b"# longer\n")
'''



def disable(text, marker):
    start = text.rindex(b"\n", 0, text.index(marker)) + 1
    return text[:start] + b"#" + text[start + 1:]


def line_of(text, marker):
    at = text.index(marker)
    return text[text.rindex(b"\n", 0, at) + 1:text.index(b"\n", at) + 1]


# What each edit leaves of a file, and which of the three keys X (at offset
# 0), M (in the middle) and L (in the last 4 KiB) its owner disabled or took out.
CASES = {
    "offset 0": (lambda t: b"#" + t[1:], {"X"}),
    "middle": (lambda t: disable(t, b"MIDDLE"), {"M"}),
    "last 4 KiB": (lambda t: disable(t, b"LAST"), {"L"}),
    "edit plus append": (lambda t: b"#" + t[1:] + b"# appended\n", {"X"}),
    "truncate and rewrite shorter": (lambda t: line_of(t, b"MIDDLE"), {"X", "L"}),
    "rewrite longer in place": (lambda t: b"#" + t[1:] + b"# longer\n", {"X"}),
}


@pytest.fixture
def shim():
    if not sys.platform.startswith("linux"):
        pytest.skip("the shim finds a descriptor's file through /proc and is loaded with LD_PRELOAD")
    path = os.environ.get("OSTLINK_FAULT_SHIM")
    if not path or not os.path.exists(path):
        pytest.skip("OSTLINK_FAULT_SHIM is not set; run this test through ctest")
    return path


@pytest.fixture
def oracle(tmp_path, testkit_bin):
    sshd = start_sshd(tmp_path, extra_config=diff.SSHD_CONFIG)
    o = diff.Oracle(testkit_bin, sshd)
    try:
        yield o
    finally:
        o.close()
        sshd.stop()


@pytest.fixture
def keys(tmp_path):
    d = tmp_path / "keys"
    d.mkdir()
    made = diff.make_keys(d)
    return {"X": made[0], "M": made[1], "L": made[2], "K": made[3]}


def key_file(keys):
    """X first, M past the first pages, K, then L within the last 4 KiB."""
    return (f"{keys['X']} x\n".encode() + FILLER + f"{keys['M']} MIDDLE\n".encode() + FILLER
            + f"{keys['K']} k\n".encode() + FILLER + f"{keys['L']} LAST\n".encode() + b"# the end\n")


def files_for(tmp_path, content):
    """The account's ~/.ssh holding `content` as authorized_keys, and the
    editor's script beside it."""
    d = tmp_path / "ssh"
    d.mkdir(mode=0o700)
    path = d / "authorized_keys"
    path.write_bytes(content)
    os.chmod(path, 0o600)
    editor = tmp_path / "editor.py"
    editor.write_text(EDITOR)
    return d, path, editor


def hooked_env(shim, directory, editor, case, path, at, call="fsync"):
    """The shim runs the editor at the `at`th `call` in `directory`: started
    apart, and given a moment once it has read the file, the call goes on. A
    writer that must wait for ostlink (a lease it holds) waits there, and
    ostlink is not held up by it."""
    ready, pid_file = editor.parent / "ready", editor.parent / "editor.pid"
    hook = (f"rm -f {ready}; {sys.executable} {editor} '{case}' {path} {ready} & echo $! > {pid_file}; "
            f"i=0; while [ ! -e {ready} ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done; sleep 0.2")
    env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
    env.update(LD_PRELOAD=shim, OSTLINK_FAULT_DIR=str(directory), OSTLINK_FAULT_CALL=call,
               OSTLINK_FAULT_AT=str(at), OSTLINK_FAULT_HOOK=hook)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


def check_logins(oracle, content, keys, disabled):
    for name in ("X", "M", "L"):
        assert oracle.admits(content.rstrip(b"\n"), keys[name]) == (name not in disabled), name
    assert not oracle.admits(content.rstrip(b"\n"), keys["K"])


@pytest.mark.parametrize("case", list(CASES))
def test_an_edit_during_a_remove_is_kept(tmp_path, ostlink_bin, shim, oracle, keys, case):
    original = key_file(keys)
    d, path, editor = files_for(tmp_path, original)
    # The first flush in the directory is the new copy's, after the read.
    try:
        r = subprocess.run([str(ostlink_bin), "remove", "--no-ssh-check", "--yes", diff.fingerprint(keys["K"]),
                            "--authorized-keys", str(path)], env=hooked_env(shim, d, editor, case, path, 1),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
    finally:
        stop_editor(editor.parent / "editor.pid")
    edit, disabled = CASES[case]
    without_k = original.replace(f"{keys['K']} k\n".encode(), b"")
    assert (r.returncode, r.stderr) == (0, b""), r.stderr
    # Cut and rewritten without K, the file needs no change any more.
    said = (f"{diff.fingerprint(keys['K'])} was already removed from {path} by another program\n"
            if case == "truncate and rewrite shorter" else f"Removed 1 line from {path}.\n")
    assert r.stdout.endswith(said.encode()), r.stdout
    after = path.read_bytes()
    assert after == edit(without_k)
    check_logins(oracle, after, keys, disabled)


@pytest.mark.parametrize("case", list(CASES))
def test_an_edit_at_a_windows_end_is_kept(tmp_path, ostlink_bin, shim, oracle, keys, case):
    original = key_file(keys).replace(f"{keys['K']} k\n".encode(), b"")
    d, path, editor = files_for(tmp_path, original)
    run_dir = tempfile.mkdtemp(prefix="oledit-", dir="/tmp")
    try:
        env = hooked_env(shim, d, editor, case, path, 2)  # the first flush is the temporary line's append
        env["TMPDIR"] = run_dir
        r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1",
                            "--ssh-port", "22", "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check",
                            "--authorized-keys", str(path)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=WAIT)
        assert os.listdir(run_dir) == []
    finally:
        stop_editor(editor.parent / "editor.pid")
        shutil.rmtree(run_dir, ignore_errors=True)
    edit, disabled = CASES[case]
    # Nobody paired: the window ends as it does, with no word about the file
    # but what is said of every file under /tmp.
    said = r.stderr.decode().splitlines()
    assert r.returncode == 1 and said[-1] == "error: pairing code expired", r.stderr
    assert all("StrictModes" in line for line in said[:-1]), r.stderr
    after = path.read_bytes()
    assert after == edit(original)
    check_logins(oracle, after, keys, disabled)


# The edits that keep the file's length, made at the last moment: the editor
# has read the file and opens it to write just as the new copy is renamed
# into place (the shim starts it before the rename and lets the rename go on
# while it is under way). Wherever its bytes land, the old file or the new
# one, they are in the file at the end and nothing is said.
LATE_CASES = ["offset 0", "middle", "last 4 KiB", "edit plus append"]


@pytest.mark.parametrize("command", ["remove", "window"])
@pytest.mark.parametrize("case", LATE_CASES)
def test_an_edit_as_the_new_copy_is_renamed_is_kept(tmp_path, ostlink_bin, shim, oracle, keys, case, command,
                                                    platform):
    original = key_file(keys)
    if command == "window":
        original = original.replace(f"{keys['K']} k\n".encode(), b"")
    d, path, editor = files_for(tmp_path, original)
    run_dir = tempfile.mkdtemp(prefix="oledit-", dir="/tmp")
    env = hooked_env(shim, d, editor, case, path, 1, call="rename")
    env["TMPDIR"] = run_dir
    try:
        if command == "remove":
            argv = [str(ostlink_bin), "remove", "--no-ssh-check", "--yes", diff.fingerprint(keys["K"])]
        else:
            argv = [str(ostlink_bin), "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1", "--ssh-port",
                    "22", "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check"]
        r = subprocess.run(argv + ["--authorized-keys", str(path)], env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=WAIT)
    finally:
        stop_editor(editor.parent / "editor.pid")
        shutil.rmtree(run_dir, ignore_errors=True)
    edit, disabled = CASES[case]
    without_k = original.replace(f"{keys['K']} k\n".encode(), b"")
    said = r.stderr.decode().splitlines()
    if command == "window":
        assert r.returncode == 1 and said.pop() == "error: pairing code expired", r.stderr
    else:
        assert r.returncode == 0, r.stderr
    # Where nothing tells who writes, an append that reached the old file
    # after the rename may be followed by more, and that is said.
    may_say = ["StrictModes"] + (["open for writing"] if platform == "macos" else [])
    assert all(any(m in line for m in may_say) for line in said), r.stderr
    if command == "remove":
        assert not any("StrictModes" in line for line in said), r.stderr
    after = path.read_bytes()
    assert after == edit(without_k)
    check_logins(oracle, after, keys, disabled)


def stop_editor(pid_file):
    """The editor runs apart from the program under test: it is waited for a
    while, then stopped."""
    try:
        pid = int(pid_file.read_text())
    except (OSError, ValueError):
        return
    for _ in range(500):
        if not os.path.exists(f"/proc/{pid}"):
            return
        time.sleep(0.01)
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)
