# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A private OpenSSH server for end-to-end tests.

It runs in the foreground as our own child, on 127.0.0.1 at a free port, with
its own host keys, its own authorized_keys file and a debug log, so a test can
prove what a real sshd does with the lines we write. It works as root (CI) and
as a normal user; it never reads $USER.
"""

import os
import pathlib
import pwd
import signal
import socket
import subprocess
import time

SSHD = "/usr/sbin/sshd"
# The system's own sshd, for tests that name the release they run against.
SYSTEM_RELEASE = (9, 2)
SSH_KEYGEN = "ssh-keygen"
HOST_KEY_KINDS = ("ed25519", "ecdsa", "rsa")
START_DEADLINE = 10.0
STOP_DEADLINE = 5.0
PORT_ATTEMPTS = 5


def current_user() -> str:
    """The effective user's name from the user database, never from $USER."""
    return pwd.getpwuid(os.geteuid()).pw_name


def _free_port(host: str) -> int:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def _ipv6_loopback_available() -> bool:
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def _accepts(host: str, port: int) -> bool:
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        try:
            s.connect((host, port))
            return True
        except OSError:
            return False


def _quote(value) -> str:
    # sshd_config takes double-quoted arguments; the paths here are ours and
    # never hold a double quote.
    return '"' + str(value) + '"'


class Sshd:
    """A running private sshd; stop() (or the pytest fixture) ends it."""

    def __init__(self, base_dir: pathlib.Path, listen, strict_modes=False, authorized_keys=None, config=(),
                 extra_config=(), build=None, authorized_keys_file=None, env=None, args=()):
        # `build` is an OpenSSH release of openssh_builds(); None: the system's.
        self.build = build
        # sshd's own environment (its TZ, say); None: the test's.
        self.env = env
        self.sshd = str(build.sshd) if build else SSHD
        self.release = build.release if build else SYSTEM_RELEASE
        # More sshd command-line arguments (e.g. -o settings).
        self.args = list(args)
        self.listen = tuple(listen)
        self.host = "127.0.0.1" if "127.0.0.1" in self.listen else self.listen[0]
        self.dir = pathlib.Path(base_dir) / "sshd"
        self.dir.mkdir(mode=0o700)
        os.chmod(self.dir, 0o700)
        # With StrictModes on, sshd trusts the file only in a chain nobody else
        # can write; the caller then places it (e.g. under the home directory).
        self.strict_modes = strict_modes
        # More sshd_config lines (e.g. many queries on one connection, or a
        # refusing setting): both names are taken.
        self.extra_config = list(config) + list(extra_config)
        self.authorized_keys = pathlib.Path(authorized_keys) if authorized_keys else self.dir / "authorized_keys"
        if not authorized_keys:
            self.authorized_keys.touch(mode=0o600)
            os.chmod(self.authorized_keys, 0o600)
        # The AuthorizedKeysFile line's value as written (e.g. sshd's built-in
        # ".ssh/authorized_keys .ssh/authorized_keys2"), instead of our file.
        self.authorized_keys_file = authorized_keys_file
        self.log_path = self.dir / "sshd.log"
        self.config_path = self.dir / "sshd_config"
        self.pid_file = self.dir / "sshd.pid"
        self.port = 0
        self.pid = 0
        self._proc = None
        self._make_host_keys()

    def host_key_pub(self, kind: str) -> pathlib.Path:
        if kind not in HOST_KEY_KINDS:
            raise ValueError(f"unknown host key kind {kind!r}")
        return self.dir / f"ssh_host_{kind}_key.pub"

    def log(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def _make_host_keys(self):
        for kind in HOST_KEY_KINDS:
            key = self.dir / f"ssh_host_{kind}_key"
            subprocess.run([SSH_KEYGEN, "-q", "-N", "", "-t", kind, "-f", str(key)],
                           check=True, stdin=subprocess.DEVNULL, timeout=60)

    def _write_config(self):
        lines = [f"Port {self.port}"]
        lines += [f"ListenAddress {addr}" for addr in self.listen]
        lines += [f"HostKey {_quote(self.dir / f'ssh_host_{k}_key')}" for k in HOST_KEY_KINDS]
        lines += [
            f"AuthorizedKeysFile {self.authorized_keys_file or _quote(self.authorized_keys)}",
            f"PidFile {_quote(self.pid_file)}",
            f"StrictModes {'yes' if self.strict_modes else 'no'}",
            "PasswordAuthentication no",
            "KbdInteractiveAuthentication no",
            "PubkeyAuthentication yes",
            "PermitRootLogin prohibit-password",
            "LogLevel DEBUG3",
            "UseDNS no",
            "PrintMotd no",
            "PrintLastLog no",
        ]
        if self.build is None:
            # The releases built for tests have no PAM and say so for this line.
            lines.append("UsePAM no")
        lines += self.extra_config
        self.config_path.write_text("\n".join(lines) + "\n")
        os.chmod(self.config_path, 0o600)

    def _check_config(self):
        r = subprocess.run([self.sshd, "-t", "-f", str(self.config_path)], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"sshd -t refused the test config: {r.stderr.strip()}")

    def _launch(self) -> bool:
        """Starts sshd; False when the port was taken in the meantime."""
        self.log_path.write_text("")
        self._proc = subprocess.Popen(
            [self.sshd, "-D", "-f", str(self.config_path), "-E", str(self.log_path)] + self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.pid = self._proc.pid
        deadline = time.monotonic() + START_DEADLINE
        while time.monotonic() < deadline:
            if self._proc.poll() is not None:
                self._proc = None
                if "Address already in use" in self.log():
                    return False
                raise RuntimeError(f"sshd exited at start-up:\n{self.log()}")
            if "Address already in use" in self.log():
                # Someone took the port on one of our addresses meanwhile.
                self.stop()
                return False
            if all(_accepts(addr, self.port) for addr in self.listen):
                return True
            time.sleep(0.05)
        self.stop()
        raise RuntimeError(f"sshd did not accept connections within {START_DEADLINE} s:\n{self.log()}")

    def start(self):
        if os.geteuid() == 0:
            # Privilege separation needs this directory when sshd runs as root.
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        for _ in range(PORT_ATTEMPTS):
            self.port = _free_port(self.listen[0])
            self._write_config()
            self._check_config()
            if self._launch():
                return self
        raise RuntimeError("sshd found no free port")

    def stop(self) -> None:
        proc, self._proc = self._proc, None
        if proc is None:
            return
        try:
            os.kill(proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=STOP_DEADLINE)
        except subprocess.TimeoutExpired:
            try:
                os.kill(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(timeout=STOP_DEADLINE)


def start_sshd(base_dir: pathlib.Path, listen=("127.0.0.1",), strict_modes=False, authorized_keys=None,
               config=(), extra_config=(), build=None, authorized_keys_file=None, env=None, args=()) -> Sshd:
    """Starts a private sshd under base_dir. With "::1" in `listen` it also
    listens there when this machine has an IPv6 loopback (else it is left out).
    `strict_modes` turns sshd's own ownership and mode checks on; they refuse a
    file under /tmp, so `authorized_keys` then names one in a private chain.
    `config` holds more sshd_config lines, after ours; `env` is sshd's
    environment (e.g. with a TZ of its own)."""
    addrs = [a for a in listen if a != "::1" or _ipv6_loopback_available()]
    if not addrs:
        addrs = ["127.0.0.1"]
    return Sshd(base_dir, addrs, strict_modes, authorized_keys, config, extra_config, build,
                authorized_keys_file, env, args).start()


class OpensshBuild:
    """One OpenSSH release built from the sources of OPENSSH_SOURCES."""

    def __init__(self, name: str, prefix: pathlib.Path):
        self.name = name                      # "openssh-8.0p1"
        self.prefix = prefix
        self.sshd = prefix / "sbin" / "sshd"
        self.ssh = prefix / "bin" / "ssh"
        self.ssh_keygen = prefix / "bin" / "ssh-keygen"
        version = name.removeprefix("openssh-").split("p")[0]
        self.release = tuple(int(n) for n in version.split("."))

    def __repr__(self):
        return self.name


BUILD_SCRIPT = pathlib.Path(__file__).resolve().parent / "tools" / "build-openssh"
BUILD_DEADLINE = 900


def openssh_sources():
    """The folder of OpenSSH tarballs, or the reason there is none."""
    value = os.environ.get("OPENSSH_SOURCES")
    if not value:
        return None, "OPENSSH_SOURCES is not set (point it at a folder of openssh-*.tar.gz)"
    folder = pathlib.Path(value)
    if not any(folder.glob("openssh-*.tar.gz")):
        return None, f"OPENSSH_SOURCES names {folder}, which holds no openssh-*.tar.gz"
    return folder, ""


def openssh_build(tarball: pathlib.Path) -> OpensshBuild:
    """Builds the release once into the cache (reused across runs)."""
    r = subprocess.run([str(BUILD_SCRIPT), str(tarball)], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=BUILD_DEADLINE)
    if r.returncode != 0:
        raise RuntimeError(f"building {tarball.name} failed:\n{r.stderr}")
    return OpensshBuild(tarball.name.removesuffix(".tar.gz"), pathlib.Path(r.stdout.strip().splitlines()[-1]))


def openssh_builds(names=None):
    """The releases of OPENSSH_SOURCES (or those of `names`, e.g. "8.0p1"),
    oldest first; (builds, reason) where reason says why there are none."""
    folder, why = openssh_sources()
    if folder is None:
        return [], why
    tarballs = sorted(folder.glob("openssh-*.tar.gz"),
                      key=lambda t: OpensshBuild(t.name.removesuffix(".tar.gz"), t).release)
    if names:
        wanted = {f"openssh-{n}.tar.gz" for n in names}
        tarballs = [t for t in tarballs if t.name in wanted]
        if not tarballs:
            return [], f"OPENSSH_SOURCES holds none of {', '.join(sorted(names))}"
    return [openssh_build(t) for t in tarballs], ""
