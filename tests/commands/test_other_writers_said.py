# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""What ostlink says when another program wrote authorized_keys around its
change, each case played by a stand-in for that program: the words name what
happened, and the exit status goes with it.

- the key shown was taken out by the other program before the lock: done,
  "already removed ... by another program", exit 0;
- an older copy renamed over the file just after a removal: the key is back,
  and the person is told to run remove again;
- a file that keeps changing under every try: refused ("another program
  changed F meanwhile", the key named as still able to log in), exit 1,
  the file as the other program left it;
- the temporary line taken out before sshd is asked about it: not a word
  about sshd's settings, but what happened."""

import os
import pathlib
import subprocess
import sys
import threading
import time

import pexpect
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "serve"))

from serve_window import Window, without_strict_modes_warning  # noqa: E402

WAIT = 60


def new_key(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", f"{name}@test", "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    return path.with_suffix(".pub").read_text().strip()


def fingerprint(public_line):
    out = subprocess.run(["ssh-keygen", "-l", "-f", "-"], input=public_line, capture_output=True, text=True,
                         check=True, timeout=WAIT).stdout
    return out.split()[1]


def plain_env():
    return {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}


def replace_with(path, content):
    """The way configuration management writes a file: a copy renamed over it."""
    tmp = path.with_name(path.name + ".tool")
    tmp.write_text(content)
    os.chmod(tmp, 0o600)
    os.rename(tmp, path)


def need_shim():
    shim = os.environ.get("OSTLINK_FAULT_SHIM")
    if not sys.platform.startswith("linux") or not shim or not os.path.exists(shim):
        pytest.skip("needs the fault shim (LD_PRELOAD, /proc): run through ctest on Linux")
    return shim


def hooked(env, shim, directory, hook, fsync_at=1):
    env = dict(env)
    env.update(LD_PRELOAD=shim, OSTLINK_FAULT_DIR=str(directory), OSTLINK_FAULT_CALL="fsync",
               OSTLINK_FAULT_AT=str(fsync_at), OSTLINK_FAULT_HOOK=hook)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
    return env


@pytest.fixture
def keys(tmp_path):
    return new_key(tmp_path, "laptop"), new_key(tmp_path, "device")


def test_a_key_taken_out_meanwhile_was_already_removed(tmp_path, ostlink_bin, keys):
    laptop, device = keys
    path = tmp_path / "authorized_keys"
    path.write_text(f"{laptop}\n{device}\n")
    os.chmod(path, 0o600)
    child = pexpect.spawn(str(ostlink_bin), ["remove", "--no-ssh-check", fingerprint(device), "--authorized-keys", str(path)],
                          env=plain_env(), timeout=WAIT, encoding="utf-8")
    try:
        child.expect_exact("Remove? [y/N] ")
        replace_with(path, f"{laptop}\n")
        child.sendline("y")
        child.expect_exact(f"{fingerprint(device)} was already removed from {path} by another program\r\n")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0
    assert path.read_text() == f"{laptop}\n"


def test_an_older_copy_written_back_is_told(tmp_path, ostlink_bin, keys):
    laptop, device = keys
    path = tmp_path / "authorized_keys"
    before = f"{laptop}\n{device}\n"
    path.write_text(before)
    os.chmod(path, 0o600)
    old = os.stat(path).st_ino
    # The tool read the file earlier and holds it open; it writes its copy
    # back just after the removal's rename.
    holder = os.open(path, os.O_WRONLY | os.O_APPEND)
    p = subprocess.Popen([str(ostlink_bin), "remove", "--no-ssh-check", "--yes", fingerprint(device), "--authorized-keys", str(path)],
                         env=plain_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)

    def tool():
        try:
            until = time.monotonic() + WAIT
            while os.stat(path).st_ino == old and p.poll() is None and time.monotonic() < until:
                time.sleep(0.0005)
            replace_with(path, before)
        finally:
            os.close(holder)

    t = threading.Thread(target=tool)
    t.start()
    try:
        out, err = p.communicate(timeout=WAIT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(timeout=WAIT)
        t.join(timeout=WAIT)
    assert p.returncode == 0, err
    assert out.endswith(f"Removed 1 line from {path}.\n")
    assert err == (f"warning: another program rewrote {path} from an older copy: {fingerprint(device)} is back; "
                   "run ostlink remove again when it is done\n")
    assert path.read_text() == before


# Run by the shim at every flush in the directory, so after every read the
# removal makes: it rewrites a counter in place, a new value each time, then
# says it is done. Started apart: a writer may have to wait for ostlink (a
# lease it holds on the file), and ostlink goes on after a moment.
EDITOR = r'''
import os, sys
path, done = sys.argv[1], sys.argv[2]
fd = os.open(path, os.O_RDWR)
n = int(os.pread(fd, 8, 2)) + 1
os.pwrite(fd, b"%08d" % n, 2)
os.close(fd)
open(done, "w").close()
'''


def test_a_file_that_keeps_changing_is_left_to_the_other_program(tmp_path, ostlink_bin, keys):
    shim = need_shim()
    laptop, device = keys
    d = tmp_path / "ssh"
    d.mkdir(mode=0o700)
    path = d / "authorized_keys"
    path.write_text(f"# 00000000 counter\n{laptop}\n{device}\n")
    os.chmod(path, 0o600)
    editor = tmp_path / "editor.py"
    editor.write_text(EDITOR)
    done = tmp_path / "done"
    hook = (f"rm -f {done}; {sys.executable} {editor} {path} {done} & "
            f"i=0; while [ ! -e {done} ] && [ $i -lt 30 ]; do sleep 0.01; i=$((i+1)); done")
    env = hooked(plain_env(), shim, d, hook, fsync_at="every")
    r = subprocess.run([str(ostlink_bin), "remove", "--no-ssh-check", "--yes", fingerprint(device), "--authorized-keys", str(path)],
                       env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    # The last editor ends once it has written.
    until = time.monotonic() + WAIT
    while not done.exists() and time.monotonic() < until:
        time.sleep(0.01)
    assert r.returncode == 1
    # The key is still in the file, as the other program left it.
    assert r.stderr == (f"error: {fingerprint(device)} may still log in through {path} "
                        f"(another program changed {path} meanwhile)\n")
    tries = int(path.read_text()[2:10])
    assert 2 <= tries <= 10  # a few fresh reads, bounded
    assert path.read_text() == f"# {tries:08d} counter\n{laptop}\n{device}\n"
    assert sorted(os.listdir(d)) == [".authorized_keys.lock", "authorized_keys"]


# The stand-in rewrites the file without the temporary line the moment its
# append is flushed, before sshd is asked whether it takes the key.
DROP_TEMPORARY = r'''
import os, sys
path = sys.argv[1]
kept = [l for l in open(path, "rb").read().splitlines(keepends=True) if b"ostlink-temporary" not in l]
open(path + ".tool", "wb").write(b"".join(kept))
os.chmod(path + ".tool", 0o600)
os.rename(path + ".tool", path)
'''


def test_a_temporary_line_taken_out_before_the_check_is_told(tmp_path, ostlink_bin, sshd):
    shim = need_shim()
    dropper = tmp_path / "drop.py"
    dropper.write_text(DROP_TEMPORARY)
    w = Window(ostlink_bin, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    try:
        w.env = hooked(w.env, shim, sshd.authorized_keys.parent, f"{sys.executable} {dropper} {sshd.authorized_keys}")
        w.popen()
        assert w.wait_exit() == 1
        assert without_strict_modes_warning(w.stderr()) == (
            f"error: another program rewrote {sshd.authorized_keys} meanwhile and dropped the pairing key; "
            "try again when it is done\n")
        assert "ostlink-temporary" not in sshd.authorized_keys.read_text()
        w.assert_nothing_left()
    finally:
        w.stop()
