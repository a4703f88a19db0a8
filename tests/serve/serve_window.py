# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Shared pieces of the `ostlink serve` end-to-end tests: one serve run with
its private TMPDIR (so "nothing left" means that directory is empty again),
and a phone played by `ostlink request`."""

import base64
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pexpect

FAKE_FINGERPRINT = "SHA256:" + base64.b64encode(bytes(32)).decode().rstrip("=")
WAIT = 30  # seconds; a bound for every wait, never an expectation


def wait_for(predicate, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def key_digest(public_line):
    return hashlib.sha256(base64.b64decode(public_line.split()[1])).digest()


def verification_code(public_line):
    digits = f"{int.from_bytes(key_digest(public_line)[:4], 'big') % 1000000:06d}"
    return f"{digits[:3]}-{digits[3:]}"


def fingerprint(public_line):
    return "SHA256:" + base64.b64encode(key_digest(public_line)).decode().rstrip("=")


def enrolled_pattern(public_line, escaped_name="test%20phone"):
    """The line an approval adds: the device's key with its own comment, then
    the record of the approved name and a UTC date."""
    return (re.escape(public_line) + r" ostlink:v1,date=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ,name="
            + re.escape(escaped_name))


def assert_enrolled(content, public_line, escaped_name="test%20phone"):
    assert re.fullmatch(enrolled_pattern(public_line, escaped_name) + "\n", content), content


def env_without_user():
    env = {k: v for k, v in os.environ.items() if k != "USER"}
    env["TERM"] = "dumb"
    return env


class Window:
    """One `serve` run: its private TMPDIR, authorized_keys, code file and
    process (a pexpect child in a pseudo-terminal, or a plain Popen)."""

    def __init__(self, ostlink, workdir, authorized_keys=None, host_port=None):
        self.ostlink = str(ostlink)
        self.workdir = workdir
        # Socket paths must stay short, so the private TMPDIR sits in /tmp.
        self.tmpdir = tempfile.mkdtemp(prefix="olsrv-", dir="/tmp")
        self.authorized_keys = authorized_keys or (workdir / "authorized_keys")
        self.code_path = workdir / "code"
        self.host_port = host_port
        self.advertise_host = "127.0.0.1"
        self.proc = None
        self.child = None
        self.stderr_path = workdir / "serve.stderr"
        self.stdout_path = workdir / "serve.stdout"
        self.env = env_without_user()
        self.env["TMPDIR"] = self.tmpdir

    def args(self, *extra, ttl=60):
        args = ["serve", "--advertise-host", self.advertise_host, "--authorized-keys", str(self.authorized_keys),
                "--code-output", str(self.code_path), "--ttl", str(ttl)]
        if self.host_port:
            args += ["--ssh-port", str(self.host_port)]
        else:
            # No server pins that key: nothing to ask before the code.
            args += ["--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check"]
        return args + list(extra)

    def spawn_tty(self, *extra, ttl=60, dimensions=(24, 80)):
        """`dimensions` is the terminal's (rows, columns)."""
        self.child = pexpect.spawn(self.ostlink, self.args(*extra, ttl=ttl), env=self.env, timeout=WAIT,
                                   encoding="utf-8", codec_errors="replace", dimensions=dimensions)
        return self.child

    def popen(self, *extra, ttl=60):
        self.proc = subprocess.Popen([self.ostlink] + self.args("--yes", *extra, ttl=ttl), env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=open(self.stdout_path, "wb"),
                                     stderr=open(self.stderr_path, "wb"))
        return self.proc

    @property
    def pid(self):
        return self.child.pid if self.child else self.proc.pid

    def code(self):
        return wait_for(lambda: self.code_path.exists() and self.code_path.read_text().strip(), "the code file")

    def restricted_line(self):
        self.code()
        lines = [l for l in self.authorized_keys.read_text().splitlines() if l.endswith(" ostlink-temporary")]
        assert len(lines) == 1, lines
        return lines[0]

    def socket_path(self):
        return re.search(r"--socket '([^']*)'", self.restricted_line()).group(1)

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def wait_exit(self):
        if self.child:
            self.child.expect(pexpect.EOF)
            self.child.close()
            return self.child.exitstatus if self.child.signalstatus is None else -self.child.signalstatus
        return self.proc.wait(timeout=WAIT)

    def assert_nothing_left(self):
        content = self.authorized_keys.read_text() if self.authorized_keys.exists() else ""
        assert "ostlink-temporary" not in content
        assert os.listdir(self.tmpdir) == []

    def stop(self):
        """Ends the run by its own pid if a test left it running."""
        for p in (self.child, self.proc):
            if p is None:
                continue
            alive = p.isalive() if p is self.child else p.poll() is None
            if alive:
                os.kill(p.pid, signal.SIGKILL)
                p.wait() if p is self.proc else p.close(force=True)
        shutil.rmtree(self.tmpdir, ignore_errors=True)


class Phone:
    """`ostlink request` in the background, with its own device key."""

    def __init__(self, ostlink, workdir, name="device"):
        key = workdir / name
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "phone@test", "-f", str(key)],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)
        self.ostlink = str(ostlink)
        self.public_path = key.with_suffix(".pub")
        self.public_line = self.public_path.read_text().strip()
        self.procs = []

    def request(self, code, device_name="test phone"):
        p = subprocess.Popen([self.ostlink, "request", "--code", code, "--public-key", str(self.public_path),
                              "--device-name", device_name], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                os.kill(p.pid, signal.SIGKILL)
            p.communicate(timeout=WAIT)


def approval_pattern(name, code, source=r"127\.0\.0\.1 port \d+", warned=False):
    """The approval block as the terminal shows it: the quoted name, where the
    request came from, the account, the code to compare, then the prompt."""
    from sshd_fixture import current_user
    warning = ("warning: another device already asked in this window: someone else may have the code\r\n"
               if warned else "")
    return (r"\r\n" + re.escape(name) + r" \(from " + source + r"\) wants SSH access as "
            + re.escape(current_user()) + r"\r\nCheck that the phone shows the code " + re.escape(code)
            + r"\.\r\n" + re.escape(warning) + re.escape("Approve? [y/N] "))


def expect_request(child, phone, shown_name='"test phone"', warned=False):
    child.expect(approval_pattern(shown_name, verification_code(phone.public_line), warned=warned))


def code_line(public_line):
    """What `request` prints once its request is on its way."""
    return f"The host should show the code {verification_code(public_line)}.\n"


def added_lines(authorized_keys, public_line, shown_name='"test phone"'):
    """After an approval: where the key went and the command that undoes it
    (every test window names its own authorized_keys)."""
    return (f"Added key to {authorized_keys}\r\nPaired {shown_name}. To undo it: ostlink remove "
            f"{fingerprint(public_line)} --authorized-keys {authorized_keys}\r\n")



B45 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"


def code_payload(code):
    """A pairing code's payload: Base45 of bytes that end with the 32-byte
    seed of the temporary key and the 32-byte host-key digest."""
    text = code.removeprefix("OL4:")
    data = bytearray()
    for i in range(0, len(text), 3):
        chunk = [B45.index(c) for c in text[i:i + 3]]
        n = sum(v * 45 ** k for k, v in enumerate(chunk))
        data += n.to_bytes(2 if len(chunk) == 3 else 1, "big")
    return bytes(data)


def seed_from_code(code):
    """The temporary key's seed (hex) from a pairing code."""
    return code_payload(code)[-64:-32].hex()


def expired_key_is_refused(w, server, key, line, expiry):
    """Logs in with the temporary key, then kills the window so that only
    sshd's own clock can end the line, and logs in again once the second its
    expiry names has passed: refused by its expiry, not by its absence."""
    status, _, err = ssh_login(server, key)
    assert status != 255 and "Permission denied" not in err, err + server.log()[-3000:]
    os.kill(w.pid, signal.SIGKILL)
    assert w.wait_exit() == -signal.SIGKILL
    # sshd still admits the key during the second its expiry names.
    wait_for(lambda: time.time() >= expiry + 1.5, "the end of the window", timeout=WAIT)
    status, _, err = ssh_login(server, key)
    assert status == 255 and "Permission denied" in err, err
    assert line in server.authorized_keys.read_text()
    assert "entry expired at" in server.log()


def ssh_login(sshd, key, command="x"):
    """One login with `key` on the private sshd; (exit status, stderr)."""
    from sshd_fixture import current_user
    r = subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-p", str(sshd.port),
         f"{current_user()}@{sshd.host}", command],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    return r.returncode, r.stdout, r.stderr


def temporary_lines(path):
    return [l for l in path.read_text().splitlines() if l.endswith(" ostlink-temporary")]


# Test files live under /tmp, which sshd's StrictModes would refuse; serve
# says so on every run. Tests that compare standard error exactly look past it.
STRICT_MODES_WARNING = "warning: sshd with StrictModes on would ignore "


def without_strict_modes_warning(text):
    if isinstance(text, bytes):
        return b"".join(l for l in text.splitlines(keepends=True)
                        if not l.startswith(STRICT_MODES_WARNING.encode()))
    return "".join(l for l in text.splitlines(keepends=True) if not l.startswith(STRICT_MODES_WARNING))
