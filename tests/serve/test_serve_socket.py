# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`ostlink serve` seen from a raw connection on its socket, and the settings
it refuses before making anything."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, env_without_user, wait_for
from sshd_fixture import current_user


@pytest.mark.parametrize("extra, message", [
    pytest.param(["--yes", "--ttl", "0"], "--ttl must be between 1 and 600 seconds", id="ttl 0"),
    pytest.param(["--yes", "--ttl", "601"], "--ttl must be between 1 and 600 seconds", id="ttl 601"),
    pytest.param([], "pairing approval requires a terminal; run ostlink interactively", id="no terminal"),
    pytest.param(["SSH_CONNECTION=192.0.2.1 5000 192.0.2.2 22"],
                 "pairing approval requires a terminal; run ostlink interactively (over SSH, connect with ssh -t)",
                 id="no terminal inside SSH"),
    pytest.param(["--yes", "--ssh-user", "nobody-else"],
                 f"--ssh-user must be the current local user ({current_user()})", id="ssh-user, USER unset"),
])
def test_refused_before_anything_is_made(ostlink_bin, tmp_path, extra, message):
    tmpdir = tempfile.mkdtemp(prefix="olsrv-", dir="/tmp")
    try:
        env = env_without_user()
        env.pop("SSH_CONNECTION", None)
        env["TMPDIR"] = tmpdir
        # Assignments in the table are the environment, the rest arguments.
        env.update(e.split("=", 1) for e in extra if "=" in e and not e.startswith("-"))
        extra = [e for e in extra if not ("=" in e and not e.startswith("-"))]
        ak = tmp_path / "authorized_keys"
        r = subprocess.run([str(ostlink_bin), "serve", "--advertise-host", "127.0.0.1", "--ssh-fingerprint",
                            FAKE_FINGERPRINT, "--authorized-keys", str(ak)] + extra, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {message}\n")
        assert not ak.exists()
        assert os.listdir(tmpdir) == []
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    return s


def receive_all(s):
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    return data


def ignored(window, text, count=1):
    line = f"ignored pairing exchange: {text}\n"
    wait_for(lambda: window.stderr().count(line) >= count, repr(line))


# Broken frames on the socket are reported and never answered, and the window
# stays open for the next connection.
def test_exchange_frames(window):
    window.popen()
    path = window.socket_path()
    # The window's own directory: private, and where TMPDIR says.
    assert re.fullmatch(re.escape(window.tmpdir) + r"/ostlink-[A-Za-z0-9]{6}/exchange\.sock", path)
    assert stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode) == 0o700

    with connect(path) as silent:
        ignored(window, "pairing request timed out")
        assert receive_all(silent) == b""

    with connect(path) as s:
        s.sendall(b'{"device_name":"x"')
        s.shutdown(socket.SHUT_WR)
        assert receive_all(s) == b""
    ignored(window, "expected one bounded JSON line")

    with connect(path) as s:
        s.sendall(b"x" * 16384)  # a full line's worth without its line feed
        assert receive_all(s) == b""
    ignored(window, "expected one bounded JSON line", count=2)

    with connect(path) as s:
        s.sendall(b"not json\n")
        s.shutdown(socket.SHUT_WR)
        assert receive_all(s) == (b'{"approved":false,"code":"invalid_request",'
                                  b'"message":"request is not valid JSON"}\n')

    with connect(path) as s:
        s.sendall(b'{"device_name":"x","public_key":"ssh-ed25519"}\n')
        assert receive_all(s) == (b'{"approved":false,"code":"invalid_key","message":'
                                  b'"only a bare OpenSSH public key supported by Ostrel is accepted"}\n')

    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    assert window.stdout_path.read_text().endswith("\nPairing cancelled.\n")
    window.assert_nothing_left()


# Peers that connect and say nothing hold only their own connection: a real
# request behind ten of them is answered at once, not after their 5 seconds
# each, and each of them is still let go after its own 5 seconds.
def test_slow_peers_do_not_hold_the_window(window):
    window.popen()
    path = window.socket_path()
    silent = [connect(path) for _ in range(10)]
    try:
        started = time.monotonic()
        with connect(path) as s:
            s.sendall(b"not json\n")
            s.shutdown(socket.SHUT_WR)
            assert receive_all(s).startswith(b'{"approved":false,"code":"invalid_request"')
        assert time.monotonic() - started < 3
        ignored(window, "pairing request timed out", count=10)
        for s in silent:
            assert receive_all(s) == b""
    finally:
        for s in silent:
            s.close()
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    window.assert_nothing_left()


# Keys the SSH library reads but sshd would never let log in (an alias name, a
# curve other than the name's, ssh-dss) are refused as invalid keys before the
# host user is shown anything: approving them would add a key that cannot log
# in, or fail to add it and leave the phone without an answer.
UNUSABLE_KEYS = {
    "alias rsa": "rsa AAAAA3JzYQAAAAMBAAEAAAEBAKAEIj7/kMRPVDuf0Lis3zGpDh/1XVjRqkgXGn1eFcrhwl6pXgIPym8yOD4SDDa0XDQCqf0t"
                 "GwxLPDfY4ZQct9tKBw5bsPig1g5eU3xxLQp30Yk5wnuvNeOciLdAN7p7izUWCepZ0EiO46ygh8YT/2nRNOz6ZHt3TC04rP2ieWzkW"
                 "i5KhRLIugDHct0ossyp9C5ZsGjcRidl8MnrBfasZZvJjL41N996M3CmtdmexNBK45uoq2DNdaxJidayoxYiRjaFNfIfjdcfl7YHUl"
                 "/G+2BNhFZKNivLiHuOcSsKSw9NCA1sTVJJbMZF2MRfNRLz+LloVdTZTNAY3Olh5gZRsKE=",
    "alias ecdsa": "ecdsa AAAABWVjZHNhAAAACG5pc3RwMjU2AAAAQQSt6dxhnUHBIt7uXT96rKTEGTcmsOmjzl3H0wFQKokm5gzpplWdn/vgGFiH"
                   "+8+vP+3ox7tAyZoLZL02flKOy19J",
    "P-256 name, P-384 key": "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAzODQAAABhBKXy2l5MnTsEESzbo"
                             "pZYhevaQ4xgn9s2AHFuejRQ12xh3gdNabDnGCsS+UKvviVWgtvX6Q9GmwjJ94MZ2kQwRUqPrapDLVe5/efUD6/kM/"
                             "rI2Ah0Rx6u9ODArcYEVv274Q==",
    "ssh-dss": "ssh-dss AAAAB3NzaC1kc3MAAACBALHS9flSbQkyJ1sPu++kfXP1xAjG600BV9Ugs7HzsT0wSiakf7xegLnwu2Awel2jho8dZJHoNIK"
               "AaPijW5ZygZGcOZUU9bAyOwbbnMttDa9jaoEJE17Fla1x/UPr0wTamIGvV9ULsM7AgMjSXmZmzvgyJSvy80QglfE4F7JqBThRAAAAFQC2"
               "Jf/1Bk4q0saxtYbOro2Cg+yL7QAAAIEApiq8rSqXAgDNI710xaqnOnpUgvP2oV4T/0F7kITy3GXk9MXMlQJLsHr9l8UlmbcgJtNWRq0b"
               "X8K01EDJIn3BftX6HippJVOj4RqZyknmJE1pBDmGN2CIMoyKng2ZSNSCaTjBEDVeplrsKDjEDwyGi7kPqaXEoPp/FlyHtriVybcAAACAW"
               "lRqReJDM5O580ZAKObvSVYBY/UDabVbFhxF3TuwGek8AXVOZCJ3bu89zuqtdwv+tzEoFcBSlkOLeBDdfltL6QuifQ+oQ6dZhNjtLOmVpa"
               "takgpd1jwhg4xKOuw2SrPGEjdx1tgV0Xb2uwP54c33HdZxDf/Xdd4bYOVQSke3DrY= dss",
}


def test_unusable_keys_are_refused_before_any_prompt(window):
    child = window.spawn_tty()
    path = window.socket_path()
    for why, key in UNUSABLE_KEYS.items():
        with connect(path) as s:
            s.sendall(json.dumps({"device_name": why, "public_key": key}).encode() + b"\n")
            s.shutdown(socket.SHUT_WR)
            assert receive_all(s) == (b'{"approved":false,"code":"invalid_key","message":'
                                      b'"only a bare OpenSSH public key supported by Ostrel is accepted"}\n'), why
    child.sendintr()
    child.expect_exact("\r\nPairing cancelled.\r\n")
    assert "wants SSH access" not in child.before and "Approve?" not in child.before
    assert window.wait_exit() == 0
    window.assert_nothing_left()


# Even with the directory and socket opened up, another user's connection is
# dropped unanswered: the peer's uid is checked, not only file modes.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
def test_connection_from_another_user_is_refused(window):
    window.popen()
    path = window.socket_path()
    for directory in (window.tmpdir, os.path.dirname(path)):
        os.chmod(directory, 0o755)
    os.chmod(path, 0o777)
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            with connect(path) as s:
                try:  # serve may drop us before we have written anything
                    s.sendall(b'{"device_name":"x","public_key":"ssh-ed25519 AAAA"}\n')
                    s.shutdown(socket.SHUT_WR)
                    answer = receive_all(s)
                except (BrokenPipeError, ConnectionResetError):
                    answer = b""
                os._exit(0 if answer == b"" else 3)
        except BaseException as e:
            os.write(2, f"child as nobody: {e!r}\n".encode())
            os._exit(2)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    ignored(window, "connection from another user (uid 65534) refused")
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    window.assert_nothing_left()



# A credential that cannot be taken out is tried twice (the session's own
# attempt, then the last try on release), reported once with the reason, and
# does not change the result.
def test_failed_removal_warns_once(window):
    window.popen()
    window.restricted_line()
    ak = window.authorized_keys
    os.rename(ak, ak.with_name("moved_away"))
    ak.mkdir()
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    reason = "authorized_keys is not a regular file"
    # The file lives under /tmp, which sshd's StrictModes would refuse: that
    # warning comes first and is not what this test is about.
    lines = [l for l in window.stderr().splitlines(keepends=True)
             if not l.startswith("warning: sshd with StrictModes on would ignore")]
    assert "".join(lines) == f"warning: could not remove temporary pairing key from {ak}: {reason}\n"
    assert os.listdir(window.tmpdir) == []


# After `su` without "-", USER still names the account before; the code must
# hold the account whose authorized_keys is written, and the user is told.
def test_user_naming_another_account_only_warns(window, ostlink_bin):
    other = "nobody" if current_user() != "nobody" else "root"
    window.env["USER"] = other
    window.popen()
    r = subprocess.run([str(ostlink_bin), "inspect", window.code()], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=WAIT)
    assert json.loads(r.stdout)["ssh_user"] == current_user()
    me = current_user()
    assert f"warning: USER is {other} but ostlink runs as {me}; pairing {me}\n" in window.stderr()


# A TMPDIR so long that the socket path would not fit a socket address: the
# run's private directory goes to /tmp instead, and the window works.
def test_overlong_tmpdir_moves_the_socket(window):
    window.env["TMPDIR"] = os.path.join(window.tmpdir, "x" * 150)
    window.popen()
    socket_path = window.socket_path()
    assert re.fullmatch(r"/tmp/ostlink-[A-Za-z0-9]{6}/exchange\.sock", socket_path), socket_path
    assert stat.S_IMODE(os.stat(os.path.dirname(socket_path)).st_mode) == 0o700
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    assert not os.path.exists(os.path.dirname(socket_path))
    window.assert_nothing_left()
