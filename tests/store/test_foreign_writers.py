# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Other tools append to authorized_keys while ostlink rewrites it, and not one
of their lines may be lost, torn or doubled.

For a bounded time, shells run `cat >> authorized_keys` (the way ssh-copy-id
appends) at a high rate, the real ssh-copy-id appends through a stand-in
`ssh` that runs its remote command here, one more `cat` writes each line in
two pieces a moment apart (so the file often ends in half a line), and
meanwhile pairing windows open
and close (an append and a rewrite each) and `ostlink remove` takes out lines
appended just before. Beside them an editor changes one line in place, the
same length each time, as a person's editor writing back in place would: no
rewrite may undo one of its edits. At the end the file must hold the original
lines in order (the edited one as last edited), every appended line exactly
once and whole, and nothing else.

It runs twice: where the system tells whether anyone still has the old
file open for writing (Linux's leases), and where it cannot (macOS, or a
file system without leases: the preloaded shim refuses every lease), so
the carry after a rename ends once the file has been quiet a while. There
no line may be lost, torn or doubled either; an in-place edit may be undone
(nothing shows an editor that opened the file before the rename), and the
figures say how many were.

Prints its figures (pytest -s shows them); OSTLINK_FOREIGN_SECONDS makes the
run longer than its default."""

import base64
import contextlib
import hashlib
import os
import shutil
import subprocess
import threading
import time

import pytest

SECONDS = float(os.environ.get("OSTLINK_FOREIGN_SECONDS", "30"))
WAIT = 30  # a bound for each single run, never an expectation
CAT_WRITERS = 3
WINDOWS = 2
REMOVERS = 2
FAKE_FINGERPRINT = "SHA256:" + base64.b64encode(bytes(32)).decode().rstrip("=")

# Plays the remote host for ssh-copy-id: its version probe gets no answer (an
# ordinary OpenSSH host then), and the install command runs here, with HOME
# our test directory, so ssh-copy-id's own `cat >>` writes our file.
FAKE_SSH = """#!/bin/sh
for a; do last=$a; done
for a; do [ "$a" = -v ] && exit 0; done
exec sh -c "$last"
"""


class SharedOrAlone:
    """Writers of whole lines share; the one writing a line in two pieces goes
    alone, or two writers would tear each other's lines without any help."""

    def __init__(self):
        self.cond = threading.Condition()
        self.sharing = 0
        self.alone = False
        self.waiting = 0

    @contextlib.contextmanager
    def shared(self):
        with self.cond:
            self.cond.wait_for(lambda: not self.alone and not self.waiting)
            self.sharing += 1
        try:
            yield
        finally:
            with self.cond:
                self.sharing -= 1
                self.cond.notify_all()

    @contextlib.contextmanager
    def by_itself(self):
        with self.cond:
            self.waiting += 1
            self.cond.wait_for(lambda: not self.alone and not self.sharing)
            self.waiting -= 1
            self.alone = True
        try:
            yield
        finally:
            with self.cond:
                self.alone = False
                self.cond.notify_all()


def key_line(comment):
    # Neither sshd nor ostlink judges the point of an Ed25519 key, so random
    # bytes make a valid line, and every one is a different key.
    blob = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + os.urandom(32)
    return f"ssh-ed25519 {base64.b64encode(blob).decode()} {comment}\n"


def fingerprint(line):
    digest = hashlib.sha256(base64.b64decode(line.split()[1])).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


class Run:
    def __init__(self, ostlink, tmp_path, ostlink_env=None):
        self.ostlink = str(ostlink)
        self.home = tmp_path / "home"
        (self.home / ".ssh").mkdir(parents=True, mode=0o700)
        self.ak = self.home / ".ssh" / "authorized_keys"
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "ssh").write_text(FAKE_SSH)
        os.chmod(bin_dir / "ssh", 0o755)
        self.tmpdir = tmp_path / "tmp"
        self.tmpdir.mkdir(mode=0o700)
        self.work = tmp_path
        self.env = {k: v for k, v in os.environ.items() if k not in ("USER", "SSH_CONNECTION")}
        self.env.update(HOME=str(self.home), TMPDIR=str(self.tmpdir), TERM="dumb",
                        PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        self.ostlink_env = {**self.env, **(ostlink_env or {})}
        self.lock = threading.Lock()
        self.appended = []  # every line a foreign writer appended and nobody removed
        self.removed = []   # lines appended, then taken out by `ostlink remove`
        self.failures = []
        self.writers = SharedOrAlone()
        self.figures = {"cat >> appends": 0, "of them in two pieces": 0, "ssh-copy-id appends": 0, "removals": 0,
                        "windows": 0, "in-place edits": 0, "edits undone": 0}
        self.last_edit = b""
        self.until = 0.0

    def count(self, what, line=None, into=None):
        with self.lock:
            self.figures[what] += 1
            if line is not None:
                (self.appended if into is None else into).append(line)

    def fail(self, text):
        with self.lock:
            self.failures.append(text)

    def cat_append(self, line):
        with self.writers.shared():
            r = subprocess.run(["sh", "-c", 'cat >> "$0"', str(self.ak)], input=line.encode(), timeout=WAIT)
        assert r.returncode == 0

    def split_writer(self):
        i = 0
        while time.monotonic() < self.until:
            line = key_line(f"cat-split-{i}")
            with self.writers.by_itself():
                proc = subprocess.Popen(["sh", "-c", 'cat >> "$0"', str(self.ak)], stdin=subprocess.PIPE)
                cut = (i * 7) % (len(line) - 1) + 1
                proc.stdin.write(line[:cut].encode())
                proc.stdin.flush()
                time.sleep(0.002)
                proc.stdin.write(line[cut:].encode())
                proc.stdin.close()
                assert proc.wait(timeout=WAIT) == 0
            self.count("cat >> appends", line)
            self.count("of them in two pieces")
            i += 1
            time.sleep(0.01)  # the others' turn

    def cat_writer(self, n):
        i = 0
        while time.monotonic() < self.until:
            line = key_line(f"cat{n}-{i}")
            self.cat_append(line)
            self.count("cat >> appends", line)
            i += 1

    def copy_id_writer(self):
        i = 0
        while time.monotonic() < self.until:
            line = key_line(f"copy-id-{i}")
            pub = self.work / f"copy-id-{i}.pub"
            pub.write_text(line)
            with self.writers.shared():
                r = subprocess.run(["ssh-copy-id", "-f", "-i", str(pub), "nobody@127.0.0.1"], env=self.env,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
            if r.returncode != 0:
                self.fail(f"ssh-copy-id failed: {r.stderr.decode(errors='replace')}")
                return
            self.count("ssh-copy-id appends", line)
            i += 1

    def editor(self, offset, width):
        """Rewrites `width` bytes at `offset` in place with a new counter,
        first checking that its previous edit is still there."""
        i = 0
        while time.monotonic() < self.until:
            i += 1
            mark = b"%0*d" % (width, i)
            fd = os.open(self.ak, os.O_RDWR)
            try:
                if self.last_edit and os.pread(fd, width, offset) != self.last_edit:
                    self.count("edits undone")
                os.pwrite(fd, mark, offset)
            finally:
                os.close(fd)
            self.last_edit = mark
            self.count("in-place edits")
            time.sleep(0.05)

    def window(self):
        while time.monotonic() < self.until:
            r = subprocess.run([self.ostlink, "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1",
                                "--ssh-port", "22", "--ssh-fingerprint", FAKE_FINGERPRINT,
                                "--authorized-keys", str(self.ak)],
                               env=self.ostlink_env, stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT)
            # Nobody pairs, so every window ends by expiring.
            if b"error: pairing code expired" not in r.stderr:
                self.fail(f"a window ended otherwise: {r.stderr.decode(errors='replace')}")
                return
            self.count("windows")

    def remover(self, n):
        i = 0
        while time.monotonic() < self.until:
            line = key_line(f"victim{n}-{i}")
            self.cat_append(line)
            r = subprocess.run([self.ostlink, "remove", fingerprint(line), "--yes", "--authorized-keys",
                                str(self.ak)], env=self.ostlink_env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=WAIT)
            if r.returncode != 0:
                # The line was lost before it could be taken out.
                self.count("removals", line)
                self.fail(f"remove failed: {r.stderr.decode(errors='replace')}")
            else:
                self.count("removals", line, self.removed)
            i += 1


def no_leases(tmp_path, platform):
    """What ostlink runs with so that no lease tells it who writes, and a
    check that none did."""
    if platform == "macos":
        return {}, lambda: None  # there are none to refuse
    shim = os.environ.get("OSTLINK_FAULT_SHIM")
    if not shim or not os.path.exists(shim):
        pytest.skip("OSTLINK_FAULT_SHIM is not set; run this test through ctest")
    log = tmp_path / "refused-leases"
    env = {"LD_PRELOAD": shim, "OSTLINK_NO_LEASES": "1", "OSTLINK_FAULT_LOG": str(log)}
    if "ASAN_OPTIONS" in os.environ:  # the sanitized build: ASan need not come first
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":verify_asan_link_order=0"

    def asked():
        assert log.exists() and "lease\n" in log.read_text(), "no rewrite asked for a lease"
    return env, asked


@pytest.mark.parametrize("leases", ["leases", "no leases"])
def test_no_foreign_line_lost(ostlink_bin, tmp_path, platform, leases):
    if shutil.which("ssh-copy-id") is None:
        pytest.skip("ssh-copy-id is not installed")
    if leases == "leases" and platform == "macos":
        pytest.skip("macOS has no leases; the run without them is this platform's")
    env, check_refused = no_leases(tmp_path, platform) if leases == "no leases" else ({}, lambda: None)
    run = Run(ostlink_bin, tmp_path, env)
    edited = "# edited in place: "
    original = "# keys of this account\n" + edited + "0" * 8 + "\n" + key_line("original0") + "\r\n" + key_line("original1").replace(
        "\n", "\r\n") + 'from="10.0.0.0/8" ' + key_line("original2")
    run.ak.write_bytes(original.encode())
    os.chmod(run.ak, 0o600)

    started = time.monotonic()
    run.until = started + SECONDS
    threads = [threading.Thread(target=run.cat_writer, args=(n,)) for n in range(CAT_WRITERS)]
    threads.append(threading.Thread(target=run.copy_id_writer))
    threads.append(threading.Thread(target=run.split_writer))
    threads += [threading.Thread(target=run.window) for _ in range(WINDOWS)]
    threads += [threading.Thread(target=run.remover, args=(n,)) for n in range(REMOVERS)]
    threads.append(threading.Thread(target=run.editor, args=(original.index(edited) + len(edited), 8)))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=SECONDS + 4 * WAIT)
        assert not t.is_alive(), "a writer did not end"

    text = run.ak.read_bytes().decode()
    # Where nothing tells who still writes, an edit made through a descriptor
    # opened before a rename, once the carry has ended on quiet, lands in the
    # old file unseen (as a late append would): there an earlier edit may
    # stand, whole, and edits undone are counted, not refused.
    edits_told = leases == "leases"
    if run.last_edit:
        mark = run.last_edit.decode()
        at = original.index(edited) + len(edited)
        if not edits_told and text[at:at + len(mark)] != mark and text[at:at + len(mark)].isdigit():
            run.count("edits undone")
            mark = text[at:at + len(mark)]
        original = original.replace(edited + "0" * 8, edited + mark)
    assert text.startswith(original), "an original line changed, or the last edit was undone"
    lines = text[len(original):].splitlines(keepends=True)
    wanted = set(run.appended)
    taken_out = set(run.removed)
    seen = {}
    for line in lines:
        seen[line] = seen.get(line, 0) + 1
    missing = wanted - seen.keys()
    lost = len(missing)
    lost_by = {kind: sum(1 for line in missing if line.split()[2].startswith(kind))
               for kind in ("cat", "copy-id", "victim")}  # "cat" counts the split ones too
    doubled = sum(n - 1 for line, n in seen.items() if n > 1)
    # ssh-copy-id writes a line feed first when the file seems not to end in
    # one, as it does for a moment while another writer's line straddles a
    # page: a blank line of the writers' own making.
    blank = seen.pop("\n", 0)
    stray = [line for line in seen if line not in wanted]
    # A stray line that is no line appended is a torn one (or a leftover).
    torn = [line for line in stray if line not in taken_out]
    back = [line for line in stray if line in taken_out]
    run.figures.update({"lost": lost, "of them cat >>": lost_by["cat"],
                        "ssh-copy-id": lost_by["copy-id"], "to be removed": lost_by["victim"], "torn or foreign": len(torn), "doubled": doubled,
                        "removed lines back": len(back), "blank lines": blank, "failed runs": len(run.failures), "seconds": round(time.monotonic() - started, 1)})
    print(f"\nforeign-writer figures ({leases}): " + ", ".join(f"{k} {v}" for k, v in run.figures.items()))
    assert not run.failures, run.failures[:5]
    assert (lost, doubled, torn, back) == (0, 0, [], []), torn[:5]
    assert run.figures["edits undone"] == 0 or not edits_told
    assert sorted(os.listdir(run.ak.parent)) == [".authorized_keys.lock", "authorized_keys"]
    check_refused()
