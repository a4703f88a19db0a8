# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The development client `ostlink request` against a private sshd that runs
the real relay as the restricted command, with a Unix-socket stand-in for the
waiting host."""

import json
import re
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest

import sshd_fixture
from sshd_fixture import current_user

LIMIT = 16384
APPROVAL = {"approved": True, "fingerprint": "SHA256:" + "A" * 43, "already_present": False}


def compact(value):
    return json.dumps(value, separators=(",", ":")).encode() + b"\n"


def cases(*rows):
    """Table rows for parametrize, each named by its first member (why)."""
    return [pytest.param(*row, id=row[0]) for row in rows]


class HostStandIn(threading.Thread):
    """Plays the waiting `serve`: reads one request line, waits `delay`
    seconds, answers `reply` (or nothing) and closes."""

    def __init__(self, path, reply, delay=0.0):
        super().__init__(daemon=True)
        self.reply, self.delay = reply, delay
        self.request = None
        self.header = None
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.server.settimeout(60)
        self.start()

    def run(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(60)
            data = b""
            # The relay's header line, then the device's request line.
            while data.count(b"\n") < 2 and (chunk := conn.recv(65536)):
                data += chunk
            self.header, _, self.request = data.partition(b"\n")
            time.sleep(self.delay)
            if self.reply:
                conn.sendall(self.reply)

    def stop(self):
        self.server.close()
        self.join(timeout=120)


class Pairing:
    """One pairing window on the private sshd: a restricted entry for a fresh
    seed, its socket, and the device key file."""

    def __init__(self, sshd, ostlink, testkit, workdir):
        self.sshd, self.ostlink, self.testkit = sshd, str(ostlink), str(testkit)
        self.seed = os.urandom(32).hex()
        # Unix socket paths are short: keep the directory near the root.
        self.socket_dir = tempfile.mkdtemp(prefix="ostlink-req-", dir="/tmp")
        self.socket = os.path.join(self.socket_dir, "exchange.sock")
        self.host = None
        key = workdir / "device"
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "device@test", "-f", str(key)],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)
        self.public_key = key.with_suffix(".pub")
        self.pinned = self.fingerprint(sshd.host_key_pub("ed25519"))

    def kit(self, *args):
        return subprocess.run([self.testkit, *map(str, args)], check=True, capture_output=True, text=True,
                              timeout=60).stdout.strip()

    @staticmethod
    def fingerprint(pub_path):
        out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", str(pub_path)], check=True,
                             capture_output=True, text=True, timeout=60).stdout
        return out.split()[1]

    def install(self, program=None):
        self.kit("install-restricted", self.sshd.authorized_keys, self.seed, program or self.ostlink, self.socket)

    def answer(self, reply, delay=0.0):
        self.host = HostStandIn(self.socket, reply, delay)

    def code(self, host=None, seed=None, pinned=None):
        return self.kit("pairing-code", host or self.sshd.host, self.sshd.port, current_user(),
                        seed or self.seed, pinned or self.pinned)

    def close(self):
        if self.host:
            self.host.stop()
        shutil.rmtree(self.socket_dir, ignore_errors=True)


@pytest.fixture
def pairing(sshd, ostlink_bin, testkit_bin, tmp_path):
    p = Pairing(sshd, ostlink_bin, testkit_bin, tmp_path)
    yield p
    p.close()


CODE_LINE = re.compile(r"The host should show the code (\d{3}-\d{3})\.\n")


def without_code_line(r):
    """The code line the client prints once its request is on its way, taken
    out of stderr (into r.shown_code), so the rest can be compared whole."""
    r.shown_code = None
    if m := CODE_LINE.match(r.stderr):
        r.shown_code = m.group(1)
        r.stderr = r.stderr[m.end():]
    return r


def verification_code(public_line):
    import base64
    import hashlib
    digest = hashlib.sha256(base64.b64decode(public_line.split()[1])).digest()
    digits = f"{int.from_bytes(digest[:4], 'big') % 1000000:06d}"
    return f"{digits[:3]}-{digits[3:]}"


def request(ostlink, code, public_key, *extra, timeout=60):
    # No USER: the client must not need it.
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    return without_code_line(subprocess.run(
        [str(ostlink), "request", "--code", code, "--public-key", str(public_key), *extra],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout, env=env))


def profile(pairing, host=None):
    return f"SSH profile: {current_user()}@{host or pairing.sshd.host}:{pairing.sshd.port}\n"


# The approval is printed from the host's answer, and the host received the
# device's own request line.
@pytest.mark.parametrize("why,reply,first_line", cases(
    ("with a fingerprint", compact(APPROVAL), f"Enrollment approved: {APPROVAL['fingerprint']}\n"),
    ("without a fingerprint", b'{"approved":true}\n', "Enrollment approved: unknown fingerprint\n"),
))
def test_approval(pairing, why, reply, first_line):
    pairing.install()
    pairing.answer(reply)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key, "--device-name", "test phone")
    assert (r.returncode, r.stdout, r.stderr) == (0, first_line + profile(pairing), ""), why
    pairing.host.stop()
    sent = json.loads(pairing.host.request)
    assert sent == {"device_name": "test phone", "public_key": pairing.public_key.read_text().strip()}
    # The code the host user compares, and where sshd says the device came from.
    assert r.shown_code == verification_code(sent["public_key"]), why
    assert re.fullmatch(rb"ostlink-relay/1 from 127\.0\.0\.1 \d+", pairing.host.header), pairing.host.header


def test_approval_over_ipv6(tmp_path, ostlink_bin, testkit_bin):
    server = sshd_fixture.start_sshd(tmp_path, listen=("::1",))
    try:
        if server.host != "::1":
            pytest.skip("this machine has no IPv6 loopback")
        p = Pairing(server, ostlink_bin, testkit_bin, tmp_path)
        try:
            p.install()
            p.answer(compact(APPROVAL))
            r = request(p.ostlink, p.code(), p.public_key)
            assert (r.returncode, r.stderr) == (0, "")
            assert r.stdout.endswith(f"SSH profile: {current_user()}@::1:{server.port}\n")
        finally:
            p.close()
    finally:
        server.stop()


@pytest.mark.parametrize("why,reply,error", cases(
    ("declined by the host user",
     b'{"approved":false,"code":"rejected","message":"the host user rejected enrollment"}\n',
     "enrollment refused (rejected): the host user rejected enrollment"),
    ("a refusal without code and message", b'{"approved":false}\n', "enrollment refused (unknown): no detail"),
    ("the relay fails: no reply", None, "restricted pairing command failed: error: expected one bounded JSON line"),
    ("the relay fails: an oversize reply", b"r" * LIMIT + b"\n",
     "restricted pairing command failed: error: expected one bounded JSON line"),
    ("an answer that is not JSON", b"hello\n", None),
))
def test_refusals_and_failures(pairing, why, reply, error):
    pairing.install()
    pairing.answer(reply)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key)
    assert (r.returncode, r.stdout) == (1, ""), why
    if error is None:  # the JSON reader's own wording
        assert r.stderr.startswith("error: ") and r.stderr.count("\n") == 1, why
    else:
        assert r.stderr == f"error: {error}\n", why


# A server whose host key is not the pinned one never sees a credential.
def test_wrong_pin_offers_no_credential(pairing):
    pairing.install()
    other = pairing.fingerprint(pairing.sshd.host_key_pub("rsa"))
    r = request(pairing.ostlink, pairing.code(pinned=other), pairing.public_key)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: SSH host key did not match the fingerprint pinned in the QR code\n"
    log = pairing.sshd.log()
    assert "Connection from 127.0.0.1" in log  # the attempt reached this sshd
    for trace in ("userauth-request", "Accepted publickey", "Failed publickey", "userauth_pubkey"):
        assert trace not in log


def test_key_that_is_not_authorized(pairing):
    pairing.install()
    r = request(pairing.ostlink, pairing.code(seed=os.urandom(32).hex()), pairing.public_key)
    assert (r.returncode, r.stdout) == (1, "")
    # A key sshd refuses may have expired, been used, or been taken out by
    # another program: nothing in the refusal tells which, so none is claimed.
    assert r.stderr == ("error: the host did not accept the pairing code's temporary key: the code has expired or "
                        "was already used, or its line is no longer in the host's authorized_keys\n")
    assert "userauth-request" in pairing.sshd.log()


# The restricted command is replaced by a script, to see the client's own caps
# and its reading of the exit status.
@pytest.mark.parametrize("why,script,status,out,err", cases(
    ("standard output one byte over the cap", f"head -c {LIMIT + 1} /dev/zero | tr '\\0' x", 1, "",
     "error: restricted pairing command returned too much data\n"),
    ("standard error one byte over the cap", f"head -c {LIMIT + 1} /dev/zero | tr '\\0' x >&2; exit 1", 1, "",
     "error: restricted pairing command returned too much data\n"),
    ("an answer of exactly the cap",
     f"printf '%s' '{{\"approved\":true}}'; head -c {LIMIT - 18} /dev/zero | tr '\\0' ' '; echo", 0,
     "Enrollment approved: unknown fingerprint\n", ""),
    ("a failure's standard error is trimmed", "printf '  boom \\n' >&2; exit 3", 1, "",
     "error: restricted pairing command failed: boom\n"),
    ("a failure with nothing on standard error", "exit 2", 1, "", "error: restricted pairing command failed: \n"),
))
def test_command_output_rules(pairing, tmp_path, why, script, status, out, err):
    program = tmp_path / "fake-relay"
    program.write_text(f"#!/bin/sh\ncat >/dev/null\n{script}\n")
    program.chmod(0o755)
    pairing.install(program=program)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key)
    if status == 0:
        out += profile(pairing)
    assert (r.returncode, r.stdout, r.stderr) == (status, out, err), why


# The host user may take minutes; a silent host must not cut the connection.
@pytest.mark.slow
def test_slow_approval_still_arrives(pairing):
    pairing.install()
    pairing.answer(compact(APPROVAL), delay=40)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key, timeout=180)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"Enrollment approved: {APPROVAL['fingerprint']}\n" + profile(pairing)


def silent_listener():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)  # the kernel completes the handshake; nobody ever speaks
    return listener


def device_key_and_code(testkit_bin, tmp_path, port):
    """A device key and a pairing code for 127.0.0.1:port that pins no real key."""
    key = tmp_path / "device"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(key)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    code = subprocess.run([str(testkit_bin), "pairing-code", "127.0.0.1", str(port), "nobody", "00" * 32,
                           "SHA256:" + "A" * 43], check=True, capture_output=True, text=True,
                          timeout=60).stdout.strip()
    return key.with_suffix(".pub"), code


def test_server_that_never_speaks_times_out(ostlink_bin, testkit_bin, tmp_path):
    with silent_listener() as listener:
        public_key, code = device_key_and_code(testkit_bin, tmp_path, listener.getsockname()[1])
        r = request(ostlink_bin, code, public_key, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "error: SSH pairing connection timed out\n")


def test_refused_connection_is_an_os_error(ostlink_bin, testkit_bin, tmp_path):
    with silent_listener() as listener:
        port = listener.getsockname()[1]
    public_key, code = device_key_and_code(testkit_bin, tmp_path, port)
    r = request(ostlink_bin, code, public_key)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "error: SSH error: Connection refused (os error 111)\n"


def request_with(ostlink, code_args, public_key, stdin=None, timeout=60):
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    return without_code_line(subprocess.run(
        [str(ostlink), "request", *code_args, "--public-key", str(public_key)],
        input=stdin, capture_output=True, text=True, timeout=timeout, env=env))


# The code's alphabet holds spaces and '$', so it can also come from standard
# input or a file, which keeps it out of the shell and the process list; the
# line ending a paste or a code file adds is not part of it.
@pytest.mark.parametrize("why,source", cases(
    ("on the command line", "argument"),
    ("from standard input with a line feed", "stdin"),
    ("from a code file with a line feed", "file"),
))
def test_code_sources_give_the_same_result(pairing, tmp_path, why, source):
    pairing.install()
    pairing.answer(compact(APPROVAL))
    code, stdin = pairing.code(), None
    if source == "argument":
        args = ["--code", code]
    elif source == "stdin":
        args, stdin = ["--code", "-"], code + "\n"
    else:
        (tmp_path / "code").write_text(code + "\n")
        args = ["--code-file", str(tmp_path / "code")]
    r = request_with(pairing.ostlink, args, pairing.public_key, stdin=stdin)
    assert (r.returncode, r.stderr) == (0, ""), why
    assert r.stdout == f"Enrollment approved: {APPROVAL['fingerprint']}\n" + profile(pairing), why


RAW_CONTROL = re.compile("[\x00-\x09\x0b-\x1f\x7f-\x9f]")


# A hostile host (or forced command) answers with escape sequences: clear the
# screen, write the clipboard (OSC 52), C1 controls. The person must see them
# spelled out, never have them act on the terminal.
@pytest.mark.parametrize("why,script,status", cases(
    ("in the refusal code and message",
     r"""printf '%s\n' '{"approved":false,"code":"x\u001b[2J","message":"\u001b]52;c;aGk=\u0007\u009b2JEnrollment approved"}'""",
     1),
    ("in the fingerprint of an approval",
     r"""printf '%s\n' '{"approved":true,"fingerprint":"\u001b[2J\u001b[HSHA256:fake"}'""", 0),
    ("in the relay's standard error", r"printf '\033[2J\033]52;c;aGk=\007\302\233fake\nsecond line\n' >&2; exit 1", 1),
    ("in an answer that is not JSON", r"printf '\033[2J\033[H[not json'", 1),
))
def test_host_text_cannot_act_on_the_terminal(pairing, tmp_path, why, script, status):
    program = tmp_path / "hostile-relay"
    program.write_text(f"#!/bin/sh\ncat >/dev/null\n{script}\n")
    program.chmod(0o755)
    pairing.install(program=program)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key)
    assert r.returncode == status, (why, r.stderr)
    shown = r.stdout + r.stderr
    assert not RAW_CONTROL.search(shown), (why, shown)
    if "JSON" not in why:  # the JSON reader may not quote what it read
        assert "\\x1b" in shown, (why, shown)
    assert shown.count("\n") == (2 if status == 0 else 1), (why, shown)


# Forty combining marks on one letter would draw over the lines around the
# message; as with device names, at most three per character reach the
# terminal, and the rest of the text is kept.
MARKS = re.compile("[\u0300-\u036f]{4,}")


@pytest.mark.parametrize("why,script", cases(
    ("in the refusal message", "printf '%s\\n' '{\"approved\":false,\"code\":\"x\",\"message\":\"e"
     + "\\u0301" * 40 + "nd\"}'"),
    ("in the relay's standard error", "printf 'e" + "\\314\\201" * 40 + "nd\\n' >&2; exit 1"),
))
def test_host_text_keeps_three_marks_per_character(pairing, tmp_path, why, script):
    program = tmp_path / "hostile-relay"
    program.write_text(f"#!/bin/sh\ncat >/dev/null\n{script}\n")
    program.chmod(0o755)
    pairing.install(program=program)
    r = request(pairing.ostlink, pairing.code(), pairing.public_key)
    assert (r.returncode, r.stdout) == (1, ""), (why, r.stderr)
    assert "e\u0301\u0301\u0301nd" in r.stderr and not MARKS.search(r.stderr), (why, r.stderr)


def fifo(path):
    os.mkfifo(path)
    return path


# A key file is read no further than a key can be: a huge file ends in a
# clear error naming the file, never in memory exhaustion; a device or a FIFO
# nobody writes to is refused at once, never waited on.
@pytest.mark.parametrize("why,make,error", cases(
    ("an endless stream", lambda d: "/dev/zero", "error: /dev/zero is not a regular file\n"),
    ("a FIFO with no writer", lambda d: fifo(d / "key.fifo"), "error: {} is not a regular file\n"),
    ("an oversized file", lambda d: (d / "big.pub", (d / "big.pub").write_text("a" * 100000))[0],
     "error: {} is too large for an OpenSSH public key (more than 4098 bytes)\n"),
    ("a missing file", lambda d: d / "missing.pub",
     "error: cannot read {}: No such file or directory (os error 2)\n"),
    ("the private key instead of the .pub", lambda d: (subprocess.run(
        ["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(d / "id")], check=True,
        stdin=subprocess.DEVNULL, timeout=60), d / "id")[1],
     "error: {0} is a private key; pass the public key file ({0}.pub)\n"),
    ("a private key saved as .pub", lambda d: (subprocess.run(
        ["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(d / "id")], check=True,
        stdin=subprocess.DEVNULL, timeout=60), os.replace(d / "id", d / "id.pub"), d / "id.pub")[2],
     "error: {0} holds a private key; pass the public key file that ssh-keygen wrote beside it\n"),
))
def test_public_key_file_is_read_bounded(ostlink_bin, testkit_bin, tmp_path, why, make, error):
    _, code = device_key_and_code(testkit_bin, tmp_path, 22)
    path = make(tmp_path)
    r = request(ostlink_bin, code, path, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error.format(path)), why


@pytest.mark.parametrize("why,args,stdin,error", cases(
    ("a missing code file", ["--code-file", "{dir}/none"], None,
     "error: cannot read {dir}/none: No such file or directory (os error 2)\n"),
    ("an endless code file", ["--code-file", "/dev/zero"], None, "error: /dev/zero is not a regular file\n"),
    ("a FIFO with no writer as code file", ["--code-file", "{dir}/code.fifo"], None,
     "error: {dir}/code.fifo is not a regular file\n"),
    ("an oversized code file", ["--code-file", "{dir}/big.code"], None,
     "error: {dir}/big.code holds more than a pairing code (at most 465 characters)\n"),
    ("a code on standard input without a line feed is used whole", ["--code", "-"], "OL4:",
     "error: pairing code is not valid Base45\n"),
    ("nothing on standard input", ["--code", "-"], "", "error: no pairing code was given\n"),
    ("an empty code", ["--code", ""], None, "error: no pairing code was given\n"),
    ("a code file of blank lines", ["--code-file", "{dir}/blank.code"], None, "error: no pairing code was given\n"),
))
def test_code_source_errors(ostlink_bin, tmp_path, why, args, stdin, error):
    fifo(tmp_path / "code.fifo")
    (tmp_path / "big.code").write_text("OL4:" + "A" * 1000)
    (tmp_path / "blank.code").write_text("\n")
    args = [a.format(dir=tmp_path) for a in args]
    r = request_with(ostlink_bin, args, tmp_path / "unused.pub", stdin=stdin, timeout=10)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", error.format(dir=tmp_path)), why
