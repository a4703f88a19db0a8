# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Host-key discovery runs OpenSSH's ssh-keyscan: against a real sshd it must
yield the fingerprint ssh-keygen prints for the server's Ed25519 key, and each
way ssh-keyscan can fail must end with its own message."""

import json
import os
import signal
import socket
import subprocess
import threading

import pytest

HOST_KEY_TYPES = "ed25519,ecdsa,rsa"


def discover(testkit_bin, host, port, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
    return subprocess.run([str(testkit_bin), "discover", host, str(port)], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


def stub_keyscan(directory, script):
    """A directory holding only a fake ssh-keyscan, to stand first on PATH."""
    directory.mkdir()
    stub = directory / "ssh-keyscan"
    stub.write_text("#!/bin/sh\n" + script)
    os.chmod(stub, 0o755)
    return str(directory)


def test_discovers_the_ed25519_key_of_a_real_sshd(sshd, testkit_bin):
    expected = subprocess.run(
        ["ssh-keygen", "-l", "-E", "sha256", "-f", str(sshd.host_key_pub("ed25519"))],
        capture_output=True, text=True, check=True, timeout=30).stdout.split()[1]
    r = discover(testkit_bin, sshd.host, sshd.port)
    assert (r.returncode, r.stdout, r.stderr) == (0, expected + "\n", "")
    assert len(expected) == 50


def test_runs_keyscan_with_exact_arguments_and_empty_stdin(testkit_bin, tmp_path):
    record = tmp_path / "argv"
    key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea"
    path = stub_keyscan(tmp_path / "bin", f"""printf '%s\\n' "$@" > '{record}'
cat >> '{record}'
echo 'noise on stderr' >&2
echo '[::1]:2222 {key}'
exit 1
""")
    r = discover(testkit_bin, "::1", 2222, path=f"{path}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    assert (r.returncode, r.stdout, r.stderr) == (
        0, "SHA256:bbXpuKG6zhzdmnxq256TlqzFBzRl2f6OOg722cYNbU8\n", "")
    assert record.read_text().splitlines() == [
        "-T", "3", "-t", HOST_KEY_TYPES, "-p", "2222", "::1"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_keyscan_failures_have_their_own_messages(testkit_bin, tmp_path):
    port = closed_port()
    cases = [
        ("failure without output", "echo 'connect refused' >&2\nexit 1\n",
         f"error: could not discover the SSH host key for 127.0.0.1:{port}: connection refused; "
         f"is sshd running on 127.0.0.1:{port}? (or pass --ssh-fingerprint)\n"),
        ("comment lines only, success", f"echo '# 127.0.0.1:{port} SSH-2.0-OpenSSH_9.2'\nexit 0\n",
         f"error: 127.0.0.1:{port} did not present an SSH host key supported by Ostrel\n"),
    ]
    for i, (why, script, message) in enumerate(cases):
        path = stub_keyscan(tmp_path / f"bin{i}", script)
        r = discover(testkit_bin, "127.0.0.1", port, path=f"{path}:/usr/bin:/bin")
        assert (r.returncode, r.stdout, r.stderr) == (1, "", message), why


class Answering(threading.Thread):
    """A TCP listener on 127.0.0.1 that greets every connection with `greeting`
    (None: says nothing) and keeps it open for a moment."""

    def __init__(self, greeting):
        super().__init__(daemon=True)
        self.greeting = greeting
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.start()

    def run(self):
        held = []
        try:
            while True:
                conn, _ = self.listener.accept()
                held.append(conn)
                if self.greeting is not None:
                    conn.sendall(self.greeting)
                    conn.close()
        except OSError:
            pass
        for conn in held:
            conn.close()

    def stop(self):
        self.listener.close()
        self.join(timeout=60)


# ssh-keyscan says nothing about why it found no key; the error tells what
# answered on the port and what to check.
@pytest.mark.parametrize("why,greeting,found", [
    pytest.param("something else answers", b"HTTP/1.1 400 Bad Request\r\n\r\n",
                 "something answered, but it is not an SSH server", id="not ssh"),
    pytest.param("a listener that never speaks", None,
                 "something accepted the connection, but no SSH server answered within 3 seconds", id="silent"),
])
def test_what_answered_instead_of_sshd(testkit_bin, why, greeting, found):
    server = Answering(greeting)
    try:
        r = discover(testkit_bin, "127.0.0.1", server.port)
    finally:
        server.stop()
    port = server.port
    assert (r.returncode, r.stderr) == (
        1, f"error: could not discover the SSH host key for 127.0.0.1:{port}: {found}; "
           f"is sshd running on 127.0.0.1:{port}? (or pass --ssh-fingerprint)\n"), why


def test_missing_keyscan_cannot_be_run(testkit_bin, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    r = discover(testkit_bin, "127.0.0.1", 22, path=str(empty))
    assert (r.returncode, r.stderr) == (
        1, "error: could not run ssh-keyscan: No such file or directory (os error 2)\n")


def test_nothing_listening_is_reported(testkit_bin):
    # A port nobody listens on: the real ssh-keyscan fails without key lines.
    port = closed_port()
    r = discover(testkit_bin, "127.0.0.1", port)
    assert r.returncode == 1
    assert r.stderr == (f"error: could not discover the SSH host key for 127.0.0.1:{port}: connection refused; "
                        f"is sshd running on 127.0.0.1:{port}? (or pass --ssh-fingerprint)\n")



# A scanner that never ends must not hold serve for ever: our own deadline
# kills and reaps it, and serve fails with the reason, before making anything.
def test_hanging_keyscan_is_killed_at_our_deadline(ostlink_bin, tmp_path):
    pid_file = tmp_path / "keyscan.pid"
    path = stub_keyscan(tmp_path / "bin", f"echo $$ > '{pid_file}'\nexec sleep 300\n")
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    env["PATH"] = f"{path}:/usr/bin:/bin"
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-port", "2222",
                        "--authorized-keys", str(tmp_path / "authorized_keys")], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=90)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "error: could not discover the SSH host key for 127.0.0.1:2222: ssh-keyscan did not finish "
               "within 15 seconds; pass --ssh-fingerprint\n")
    pid = int(pid_file.read_text())
    try:
        os.kill(pid, 0)
        os.kill(pid, signal.SIGKILL)
        raise AssertionError("the hanging ssh-keyscan is still there")
    except ProcessLookupError:
        pass
    assert os.listdir(env["TMPDIR"]) == []
    assert not (tmp_path / "authorized_keys").exists()


PENALTY = ('is refusing connections from this address for a while (it answered "Not allowed at this time": its '
           "PerSourcePenalties, on by default since OpenSSH 9.8, hold back an address after connections that did "
           "not log in); wait about 20 seconds with sshd's default penalties (longer after failed logins, at most "
           "the penalties' max, 10 minutes by default) and try again, or exempt the address with "
           "PerSourcePenaltyExemptList in sshd_config\n")


# OpenSSH 9.8 and later greet an address they hold back with this line and
# hang up: that is sshd refusing for a while, not a missing sshd. Both the
# scan and serve's own check say so.
def test_penalised_address_is_told_as_sshd_penalties(ostlink_bin, testkit_bin, tmp_path):
    server = Answering(b"Not allowed at this time\r\n")
    try:
        r = discover(testkit_bin, "127.0.0.1", server.port)
        env = {k: v for k, v in os.environ.items() if k != "USER"}
        env["TMPDIR"] = str(tmp_path)
        keys = tmp_path / "authorized_keys"
        served = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1", "--ssh-port",
                                 str(server.port), "--authorized-keys", str(keys)], env=env,
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    finally:
        server.stop()
    expected = f"error: sshd at 127.0.0.1:{server.port} {PENALTY}"
    assert (r.returncode, r.stderr) == (1, expected)
    assert (served.returncode, served.stdout, served.stderr) == (1, "", expected)
    assert not keys.exists()


# The check's own key exchange shows the key the phone will see, so serve
# runs no scan, with the check or without it; at an address that is not this
# host's, the check goes to the loopback instead, and only a scan of the
# advertised address can say what the phone sees there.
@pytest.mark.parametrize("advertised, extra, scanned", [
    pytest.param("127.0.0.1", (), False, id="check"),
    pytest.param("127.0.0.1", ("--no-ssh-check",), False, id="no check"),
    pytest.param("192.0.2.7", (), True, id="stand-in address"),
])
def test_host_key_comes_from_the_check(ostlink_bin, sshd, tmp_path, advertised, extra, scanned):
    record = tmp_path / "scanned"
    path = stub_keyscan(tmp_path / "bin", f"echo \"$@\" > '{record}'\nexec ssh-keyscan \"$@\"\n")
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    env["PATH"] = f"{path}:{os.environ.get('PATH', '/usr/bin:/bin')}"
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    code = tmp_path / "code"
    r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--ttl", "1", "--advertise-host", advertised,
                        "--ssh-port", str(sshd.port), "--authorized-keys", str(sshd.authorized_keys),
                        "--code-output", str(code), *extra], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert record.exists() == scanned, r.stderr
    if scanned:
        # 192.0.2.7 is nobody's: the scan fails and says what it found.
        assert r.returncode == 1 and "could not discover the SSH host key for 192.0.2.7" in r.stderr, r.stderr
        return
    assert r.returncode == 1 and r.stderr.endswith("error: pairing code expired\n"), r.stderr
    expected = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(sshd.host_key_pub("ed25519"))],
                              capture_output=True, text=True, check=True, timeout=30).stdout.split()[1]
    shown = subprocess.run([str(ostlink_bin), "inspect", code.read_text().strip()], capture_output=True, text=True,
                           check=True, timeout=30, stdin=subprocess.DEVNULL).stdout
    assert json.loads(shown)["ssh_host_key_sha256"] == expected.removeprefix("SHA256:"), shown
