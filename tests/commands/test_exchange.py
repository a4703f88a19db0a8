# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The forced relay command `ostlink exchange`, driven through its standard
streams against a Unix-socket stand-in for the waiting `serve`."""

import concurrent.futures
import json
import os
import shutil
import socket
import subprocess
import tempfile

import pytest

OSTLINK = os.environ.get("OSTLINK_BIN", "ostlink")
LIMIT = 16384
BAD_REQUEST = b"error: expected one bounded enrollment request on stdin\n"
BAD_REPLY = b"error: expected one bounded JSON line\n"


def request_line(size=None, device_name="phone"):
    """A compact request line; padded through the device name to `size` bytes."""
    line = json.dumps({"device_name": device_name, "public_key": "ssh-ed25519 AAAA"},
                      separators=(",", ":")).encode() + b"\n"
    if size is not None:
        line = request_line(device_name="x" * (size - len(line) + len(device_name)))
        assert len(line) == size
    return line


def cases(*rows):
    """Table rows for parametrize, each named by its first member (why)."""
    return [pytest.param(*row, id=row[0]) for row in rows]


class Host:
    """The listening end of the socket, answered by the test itself."""

    def __init__(self):
        # Unix socket paths are short: keep the directory near the root.
        self.dir = tempfile.mkdtemp(prefix="ostlink-relay-", dir="/tmp")
        self.path = os.path.join(self.dir, "exchange.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(1)

    def serve_one(self, reply):
        """Reads the whole request (the relay half-closes), then answers
        `reply` (or nothing) and closes. Returns the request bytes."""
        self.server.settimeout(20)
        conn, _ = self.server.accept()
        with conn:
            conn.settimeout(20)
            received = b""
            while chunk := conn.recv(65536):
                received += chunk
            if reply:
                conn.sendall(reply)
        return received

    def was_contacted(self):
        self.server.setblocking(False)
        try:
            conn, _ = self.server.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self):
        self.server.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture
def host():
    h = Host()
    yield h
    h.close()


def relay_env(ssh_connection=None):
    env = {k: v for k, v in os.environ.items() if k != "SSH_CONNECTION"}
    if ssh_connection is not None:
        env["SSH_CONNECTION"] = ssh_connection
    return env


def start_relay(socket_path, ssh_connection=None):
    return subprocess.Popen([OSTLINK, "exchange", "--socket", socket_path], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=relay_env(ssh_connection))


def run_relay(host, request, reply, ssh_connection=None):
    """Relays one request; returns (bytes the host saw, exit status, stdout, stderr)."""
    relay = start_relay(host.path, ssh_connection)
    try:
        with concurrent.futures.ThreadPoolExecutor(1) as pool:
            seen = pool.submit(host.serve_one, reply)
            out, err = relay.communicate(request, timeout=30)
            return seen.result(timeout=30), relay.returncode, out, err
    finally:
        relay.kill()
        relay.wait()


UNKNOWN_SOURCE = b"ostlink-relay/1 from unknown\n"


# The request passes byte for byte, up to the line limit and with CRLF, after
# the one header line that says where the device connected from.
@pytest.mark.parametrize("why,line", cases(
    ("a request of exactly the line limit", request_line(LIMIT)),
    ("a carriage return before the line feed", request_line()[:-1] + b"\r\n"),
    ("an unknown member is passed on, not dropped", b'{"device_name":"d","extra":[1],"public_key":"k"}\n'),
))
def test_request_is_relayed_unchanged(host, why, line):
    received, status, out, err = run_relay(host, line, b'{"approved":true}\n')
    assert (received, status, out, err) == (UNKNOWN_SOURCE + line, 0, b'{"approved":true}\n', b""), why


# The client half of sshd's SSH_CONNECTION, in canonical form; anything that
# is not exactly sshd's shape is passed on as unknown, never copied.
@pytest.mark.parametrize("why,value,header", cases(
    ("IPv4 client", "192.168.1.23 50122 192.168.1.5 22", b"ostlink-relay/1 from 192.168.1.23 50122\n"),
    ("IPv6 client in canonical form", "2001:DB8:0:0::1 4000 2001:db8::2 2222",
     b"ostlink-relay/1 from 2001:db8::1 4000\n"),
    ("not set", None, UNKNOWN_SOURCE),
    ("too few fields", "192.168.1.23 50122", UNKNOWN_SOURCE),
    ("a host name, not an address", "evil.example 50122 192.168.1.5 22", UNKNOWN_SOURCE),
    ("port out of range", "192.168.1.23 70000 192.168.1.5 22", UNKNOWN_SOURCE),
    ("a line feed smuggled in", "192.168.1.23 1\nx 192.168.1.5 22", UNKNOWN_SOURCE),
))
def test_source_header_from_ssh_connection(host, why, value, header):
    line = request_line()
    received, status, _, _ = run_relay(host, line, b'{"approved":true}\n', ssh_connection=value)
    assert (received, status) == (header + line, 0), why


# Anything but one bounded request line is refused before the socket is touched.
@pytest.mark.parametrize("why,line", cases(
    ("empty input", b""),
    ("no final line feed", request_line()[:-1]),
    ("two values on two lines", request_line() + request_line()),
    ("a member given twice", b'{"device_name":"a","device_name":"b","public_key":"k"}\n'),
    ("a member of the wrong type", b'{"device_name":null,"public_key":"k"}\n'),
    ("one byte over the limit", request_line(LIMIT + 1)),
))
def test_bad_requests_are_refused_before_connecting(host, why, line):
    relay = subprocess.run([OSTLINK, "exchange", "--socket", host.path], input=line,
                           capture_output=True, timeout=20)
    assert (relay.returncode, relay.stdout, relay.stderr) == (1, b"", BAD_REQUEST), why
    assert not host.was_contacted(), why


# An oversize request must not leave the relay waiting for an end of file the
# device may never send.
def test_oversize_request_does_not_wait_for_end_of_file(host):
    relay = start_relay(host.path)
    try:
        relay.stdin.write(b"x" * (LIMIT + 1))
        relay.stdin.flush()
        status = relay.wait(timeout=20)
        assert (status, relay.stdout.read(), relay.stderr.read()) == (1, b"", BAD_REQUEST)
    finally:
        relay.kill()
        relay.wait()
    assert not host.was_contacted()


# The reply is framed, never parsed: one line, bounded, passed on as it came.
@pytest.mark.parametrize("why,reply,expected_out", cases(
    ("a reply that is not JSON", b"hello\n", b"hello\n"),
    ("data after the first line feed is dropped", b"hello\nsecond line\n", b"hello\n"),
    ("a carriage return is kept", b"hello\r\n", b"hello\r\n"),
    ("a reply of exactly the line limit", b"r" * (LIMIT - 1) + b"\n", b"r" * (LIMIT - 1) + b"\n"),
))
def test_reply_is_copied_as_one_line(host, why, reply, expected_out):
    _, status, out, err = run_relay(host, request_line(), reply)
    assert (status, out, err) == (0, expected_out, b""), why


@pytest.mark.parametrize("why,reply", cases(
    ("the host closes without a reply", None),
    ("a reply without a line feed", b'{"approved":true}'),
    ("a reply one byte over the limit", b"r" * LIMIT + b"\n"),
))
def test_bad_replies_fail_without_output(host, why, reply):
    _, status, out, err = run_relay(host, request_line(), reply)
    assert (status, out, err) == (1, b"", BAD_REPLY), why


def test_missing_socket_is_an_os_error(host):
    relay = subprocess.run([OSTLINK, "exchange", "--socket", host.path + ".gone"], input=request_line(),
                           capture_output=True, timeout=20)
    assert (relay.returncode, relay.stdout) == (1, b"")
    assert relay.stderr == b"error: No such file or directory (os error 2)\n"


# A socket answered by another user (someone who took the path first) hears
# nothing: the relay checks the peer's uid before it sends a byte.
@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to listen as another user")
def test_socket_of_another_user_gets_nothing():
    directory = tempfile.mkdtemp(prefix="ostlink-peer-", dir="/tmp")
    os.chmod(directory, 0o777)
    path = os.path.join(directory, "exchange.sock")
    ready_r, ready_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready_r)
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as server:
                server.bind(path)
                server.listen(1)
                server.settimeout(20)
                os.write(ready_w, b"r")
                conn, _ = server.accept()
                conn.settimeout(20)
                received = b""
                while chunk := conn.recv(65536):
                    received += chunk
                os.write(ready_w, str(len(received)).encode())
            os._exit(0)
        except BaseException as e:
            os.write(2, f"listener as nobody: {e!r}\n".encode())
            os._exit(2)
    os.close(ready_w)
    try:
        assert os.read(ready_r, 1) == b"r"
        relay = subprocess.run([OSTLINK, "exchange", "--socket", path], input=request_line(), capture_output=True,
                               timeout=20)
        assert (relay.returncode, relay.stdout, relay.stderr) == (
            1, b"", b"error: local pairing process belongs to another user (uid 65534)\n")
        assert os.read(ready_r, 16) == b"0"
    finally:
        _, status = os.waitpid(pid, 0)
        os.close(ready_r)
        shutil.rmtree(directory, ignore_errors=True)
    assert os.waitstatus_to_exitcode(status) == 0


# A session that sends its line but never ends its input must not keep the
# relay alive for ever; the socket is never touched.
def test_input_that_never_ends_times_out(host):
    relay = start_relay(host.path)
    try:
        relay.stdin.write(request_line())
        relay.stdin.flush()
        status = relay.wait(timeout=120)
        assert (status, relay.stdout.read(), relay.stderr.read()) == (
            1, b"", b"error: enrollment request on stdin timed out\n")
    finally:
        relay.kill()
        relay.wait()
    assert not host.was_contacted()
