# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The audit trail in the system log: `serve` and `remove` run in a private
mount namespace whose /dev/log is a datagram socket of the test's own, so the
test reads exactly what a log daemon would get, and compares the key with the
fingerprint sshd itself logs for the same key. Without any /dev/log, or with
one nobody listens on, every command behaves as before."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

import pexpect
import pytest

from account_fixture import Account
from serve_window import WAIT, Phone, Window, wait_for, without_strict_modes_warning
from sshd_fixture import current_user

# Runs "$@" with /dev/log replaced by the socket "$1" ("-" for none at all).
# Where the machine has no /dev/log to cover, /dev itself is replaced, in this
# namespace only, by one holding the same entries (mounted from the real one,
# kept under "$2").
WITH_DEV_LOG = r"""
set -e
sock=$1; real=$2; shift 2
if [ "$sock" = - ] || { [ ! -e /dev/log ] && [ ! -L /dev/log ]; }; then
  mount --rbind /dev "$real"
  mount -t tmpfs -o mode=0755 ostlink-test-dev /dev
  for e in "$real"/* "$real"/.[!.]*; do
    [ -e "$e" ] || [ -L "$e" ] || continue
    n=/dev/${e##*/}
    [ "$n" = /dev/log ] && continue
    if [ -L "$e" ]; then ln -s "$(readlink "$e")" "$n"
    elif [ -d "$e" ]; then mkdir "$n"; mount --rbind "$e" "$n"
    else : > "$n"; mount --bind "$e" "$n"; fi
  done
  [ "$sock" = - ] || : > /dev/log
fi
[ "$sock" = - ] || mount --bind "$sock" /dev/log
exec "$@"
"""

# glibc's datagram to the local log: "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT".
DATAGRAM = re.compile(r"<(\d+)>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d ostlink\[(\d+)\]: (.*)", re.S)
AUTHPRIV = 10
NOTICE, INFO = 5, 6
HOSTILE_REFUSED = "Eve\x1b]52;c;aGk=\x07 \u202ephone"
SHOWN_REFUSED = "Eve]52;c;aGk= phone"
HOSTILE_APPROVED = "Bob's \"iPhone\"\x1b[2J\ttab"
SHOWN_APPROVED = "Bob's \"iPhone\"[2J tab"


def in_quotes(name):
    """A name as the log quotes it: quotes and backslashes escaped."""
    return '"' + name.replace("\\", "\\\\").replace('"', '\\"') + '"'


class LogSocket:
    """The test's /dev/log: every datagram, read as it comes so the
    sender's queue never fills."""

    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.datagrams = []
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                self.datagrams.append(self.sock.recv(65536).decode("utf-8", "replace"))
            except socket.timeout:
                continue
            except OSError:
                return

    def lines(self, pid):
        """(priority, text) of the lines process `pid` wrote; every datagram
        must be one well-formed line."""
        out = []
        for d in list(self.datagrams):
            m = DATAGRAM.fullmatch(d)
            assert m, repr(d)
            if int(m.group(2)) == pid:
                out.append((int(m.group(1)), m.group(3)))
        return out

    def close(self):
        self._stop = True
        self._thread.join(timeout=WAIT)
        self.sock.close()


class Namespace:
    """Commands run each in a private mount namespace with their own
    /dev/log (or none)."""

    def __init__(self, workdir, sock):
        self.sock = sock
        self.real_dev = workdir / "real-dev"
        self.real_dev.mkdir(exist_ok=True)

    def argv(self, *command):
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", WITH_DEV_LOG, "sh", self.sock,
                str(self.real_dev), *map(str, command)]


@pytest.fixture
def namespaces(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("a private mount namespace over /dev/log needs root")
    probe = tmp_path / "probe.sock"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.bind(str(probe))
        r = subprocess.run(Namespace(tmp_path, str(probe)).argv("test", "-S", "/dev/log"), capture_output=True,
                           text=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    if r.returncode != 0:
        pytest.skip(f"cannot make a private mount namespace with our own /dev/log: {r.stderr.strip()}")
    return lambda sock: Namespace(tmp_path, sock)


@pytest.fixture
def log_socket(tmp_path):
    s = LogSocket(tmp_path / "log.sock")
    yield s
    s.close()


def accepted_key(sshd_log):
    """The key of sshd's last "Accepted publickey" line, as sshd writes it."""
    found = re.findall(r"Accepted publickey for \S+ from \S+ port \d+ ssh2: (\S+ SHA256:[A-Za-z0-9+/]{43})",
                       sshd_log)
    assert found, sshd_log
    return found[-1]


def login(sshd, key):
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", str(sshd.port),
         f"{current_user()}@{sshd.host}", "true"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT).returncode


def send_line(window, line=b"not json\n"):
    """One request line straight on the window's socket, as the relay would
    pass it; the answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(WAIT)
        s.connect(window.socket_path())
        s.sendall(line)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(4096):
            answer += chunk
    return answer


def leave_a_dead_window(ostlink_bin, tmp_path, sshd):
    """A run killed outright, whose credential the next run sweeps."""
    workdir = tmp_path / "dead"
    workdir.mkdir()
    dead = Window(ostlink_bin, workdir, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    try:
        dead.popen(ttl=600)
        dead.restricted_line()
        os.kill(dead.pid, signal.SIGKILL)
        dead.wait_exit()
    finally:
        dead.stop()


# The road an administrator retraces: a refused and an approved request of
# one key, then its removal, each a line at authpriv with the fingerprint
# sshd logs for that key and the names cleaned; the window's opening, its
# end and the sweep of a dead run's credential too.
def test_pairing_and_removal_are_logged_with_sshds_fingerprint(ostlink_bin, tmp_path, sshd, namespaces,
                                                              log_socket):
    leave_a_dead_window(ostlink_bin, tmp_path, sshd)
    ns = namespaces(log_socket.path)
    w = Window(ostlink_bin, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, tmp_path)
    try:
        argv = ns.argv(w.ostlink, *w.args(ttl=60))
        w.child = pexpect.spawn(argv[0], argv[1:], env=w.env, timeout=WAIT, encoding="utf-8",
                                codec_errors="replace", dimensions=(24, 80))
        code = w.code()
        assert b'"invalid_request"' in send_line(w)
        bad_key = b'{"device_name":"Mal\\u001b[1A\\u0085lory","public_key":"ssh-ed25519 nonsense"}\n'
        assert b'"invalid_key"' in send_line(w, bad_key)
        refused = phone.request(code, device_name=HOSTILE_REFUSED)
        w.child.expect_exact(f"{in_quotes(SHOWN_REFUSED)} (from 127.0.0.1 port ")
        w.child.expect_exact(" wants SSH access as ")
        w.child.expect_exact("Approve? [y/N] ")
        w.child.sendline("n")
        w.child.expect_exact("Enrollment rejected.")
        assert refused.wait(timeout=WAIT) != 0
        approved = phone.request(code, device_name=HOSTILE_APPROVED)
        w.child.expect_exact(f"{in_quotes(SHOWN_APPROVED)} (from 127.0.0.1 port ")
        w.child.expect_exact(" wants SSH access as ")
        w.child.expect_exact("Approve? [y/N] ")
        w.child.sendline("y")
        w.child.expect_exact("Paired ")
        serve_pid = w.child.pid
        assert w.wait_exit() == 0
        assert approved.wait(timeout=WAIT) == 0
    finally:
        phone.stop()
        w.stop()

    assert login(sshd, phone.public_path.with_suffix("")) == 0
    key = accepted_key(sshd.log())
    assert key.startswith("ED25519 SHA256:")
    fingerprint = key.removeprefix("ED25519 ")
    removal = subprocess.Popen(ns.argv(ostlink_bin, "remove", "--yes", "--force", fingerprint, "--authorized-keys",
                                       sshd.authorized_keys), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    out, err = removal.communicate(timeout=WAIT)
    assert removal.returncode == 0, err
    assert out.decode().endswith(f"Removed 1 line from {sshd.authorized_keys}.\n")

    file = re.escape(in_quotes(str(sshd.authorized_keys)))
    who = re.escape(f"for {current_user()}")
    # The relay passes on where the phone came from: 127.0.0.1 here.
    source = r" from 127\.0\.0\.1 port \d+"
    expected = [
        (INFO, f"removed 1 stale pairing credential {who}, file {file}"),
        (INFO, rf"pairing window opened {who}: open until \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ, file {file}"),
        (NOTICE, f"refused a request {who}: request is not valid JSON, file {file}"),
        (NOTICE, f"refused a request {who}: device \"Mal\\[1A lory\", only a bare OpenSSH public key supported by "
                 f"Ostrel is accepted, file {file}"),
        (NOTICE, rf"refused {re.escape(key)} {who}{source}: device {re.escape(in_quotes(SHOWN_REFUSED))}, "
                 rf"the host user rejected enrollment, file {file}"),
        (NOTICE, rf"enrolled {re.escape(key)} {who}{source}: device {re.escape(in_quotes(SHOWN_APPROVED))}, "
                 rf"approved at the terminal, file {file}"),
        (INFO, f"pairing window ended {who}: a device enrolled, file {file}"),
    ]
    wait_for(lambda: len(log_socket.lines(removal.pid)) == 1, "the removal's log line")
    got = log_socket.lines(serve_pid)
    assert len(got) == len(expected), got
    for (priority, text), (level, pattern) in zip(got, expected):
        assert priority == AUTHPRIV * 8 + level, (priority, text)
        assert re.fullmatch(pattern, text), (pattern, text)
    assert log_socket.lines(removal.pid) == [
        (AUTHPRIV * 8 + NOTICE, f"removed {key} for {current_user()}: device {in_quotes(SHOWN_APPROVED)}, "
                                f"file {in_quotes(str(sshd.authorized_keys))}, with --force")]


def fill_queue(path):
    """Sends to the socket at `path` until its queue is full."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.connect(str(path))
        s.setblocking(False)
        try:
            for _ in range(100000):
                s.send(b"<86>filler")
        except BlockingIOError:
            return
    raise AssertionError("the queue never filled")


# No daemon at all, a /dev/log nobody listens on any more, or a daemon that
# has stopped reading (its queue full, where syslog(3) would block for
# good): the pairing, the refusal and the removal give the same answers,
# output and file as ever.
@pytest.mark.parametrize("log", ["none", "nobody listening", "nobody reading"])
def test_commands_behave_as_before_without_a_log(ostlink_bin, tmp_path, sshd, namespaces, log, platform):
    if log == "nobody reading" and platform == "macos":
        # The macOS build hands its lines to syslog(3); Apple's passes them to
        # the unified log, which never holds up its caller, where this C
        # library's waits on the full socket for good.
        pytest.skip("syslog(3) here waits for a daemon that stopped reading; macOS's does not")
    stalled = None
    if log == "none":
        ns = namespaces("-")
    elif log == "nobody listening":
        dead = tmp_path / "dead.sock"
        socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).bind(str(dead))  # closed at once
        ns = namespaces(str(dead))
    else:
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        stalled.bind(str(tmp_path / "stalled.sock"))
        fill_queue(tmp_path / "stalled.sock")
        ns = namespaces(str(tmp_path / "stalled.sock"))
    w = Window(ostlink_bin, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, tmp_path)
    try:
        w.proc = subprocess.Popen(ns.argv(w.ostlink, *w.args("--yes", ttl=60)), env=w.env, stdin=subprocess.DEVNULL,
                                  stdout=open(w.stdout_path, "wb"), stderr=open(w.stderr_path, "wb"))
        code = w.code()
        assert b'"invalid_request"' in send_line(w)
        req = phone.request(code)
        assert w.wait_exit() == 0
        assert req.wait(timeout=WAIT) == 0
    finally:
        phone.stop()
        w.stop()
    assert without_strict_modes_warning(w.stderr()) == ""
    assert f"Added key to {sshd.authorized_keys}\nPaired \"test phone\". To undo it: ostlink remove SHA256:" \
        in w.stdout_path.read_text()
    assert login(sshd, phone.public_path.with_suffix("")) == 0
    removal = subprocess.run(ns.argv(ostlink_bin, "remove", "--yes", "test phone", "--authorized-keys",
                                     sshd.authorized_keys, "--ssh-port", str(sshd.port)), stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=WAIT)
    assert (removal.returncode, removal.stderr) == (0, b"")
    assert removal.stdout.decode().endswith(f"Removed 1 line from {sshd.authorized_keys}.\n")
    assert sshd.authorized_keys.read_text() == ""
    if stalled:
        stalled.close()


# How a window ended is in its last line: Ctrl-C and SIGTERM are told apart,
# and a window nobody used says it expired.
@pytest.mark.parametrize("end,how", [(signal.SIGINT, "cancelled by SIGINT"), (signal.SIGTERM, "cancelled by SIGTERM"),
                                     (None, "expired")])
def test_window_end_says_how(ostlink_bin, tmp_path, namespaces, log_socket, end, how):
    ns = namespaces(log_socket.path)
    w = Window(ostlink_bin, tmp_path)
    try:
        w.proc = subprocess.Popen(ns.argv(w.ostlink, *w.args("--yes", ttl=60 if end else 1)), env=w.env,
                                  stdin=subprocess.DEVNULL, stdout=open(w.stdout_path, "wb"),
                                  stderr=open(w.stderr_path, "wb"))
        w.code()
        if end:
            wait_for(lambda: log_socket.lines(w.pid), "the window's first line")
            os.kill(w.pid, end)
        w.wait_exit()
    finally:
        w.stop()
    lines = wait_for(lambda: len(log_socket.lines(w.pid)) == 2 and log_socket.lines(w.pid), "the window's end")
    assert lines[1] == (AUTHPRIV * 8 + INFO, f"pairing window ended for {current_user()}: {how}, "
                                             f"file {in_quotes(str(w.authorized_keys))}")


# root acting for an account: the line names the account and root.
def test_root_acting_for_an_account_is_named_with_it(ostlink_bin, tmp_path, namespaces, log_socket):
    os.chmod(log_socket.path, 0o777)  # the account writes to it once root has become it
    ns = namespaces(log_socket.path)
    account = Account(ostlink_bin)
    try:
        _, line = account.new_key("lost")
        path = account.write("authorized_keys", [line + " ostlink:v1,date=2026-01-01T00:00:00Z,name=Lost"])
        removal = subprocess.Popen(ns.argv(account.ostlink, "remove", "--yes", "Lost", "--user", account.name,
                                           "--no-ssh-check"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = removal.communicate(timeout=WAIT)
        assert removal.returncode == 0, err
        wait_for(lambda: len(log_socket.lines(removal.pid)) == 1, "the removal's log line")
        (_, text), = log_socket.lines(removal.pid)
        assert re.fullmatch(rf"removed ED25519 SHA256:\S+ for {account.name} \(by {current_user()}\): device "
                            rf"\"Lost\", file {re.escape(in_quotes(str(path)))}", text), text
    finally:
        account.remove()
