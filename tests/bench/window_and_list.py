#!/usr/bin/env python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Whole-program figures beside the micro-benchmarks, in one run:

- a pairing window (`serve --yes --ttl 1`: install and remove the restricted
  line, nobody pairs) on a 1-line and on a 100,000-line authorized_keys;
- `ostlink list` against `ssh-keygen -l -f` on the same 10,000-line file;
- the largest resident set of each run, against the file's size;
- the check before the code (connect, host key from the key exchange, a
  query for the temporary key: the system's sshd has no penalties, which a
  login would spare) against a private sshd on the loopback, alone and as
  part of a window, beside the same window without it.
- what sshd's view of the account and sshd's own word add: `list` and
  `remove` of one key from a 100-line file with the query after the removal
  against the private sshd, beside the same with --no-ssh-check.
- `ostlink remove` on a 60 MiB file whose every line holds one key, beside a
  pairing window on the same file: memory stays a small multiple of the
  longest line, not of the lines that match.
- `ostlink remove` of one line from the 100,000-line file, beside the floor
  any safe removal pays: `grep -v` into a file beside it, that file's fsync,
  the rename and the directory's fsync;
- the largest resident set of `ostlink list` on a 57 MiB file.

Usage: window_and_list.py OSTLINK [ROUNDS]. Prints medians of wall time.
"""

import base64
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FAKE_FINGERPRINT = "SHA256:" + base64.b64encode(bytes(32)).decode().rstrip("=")
SEED = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"


def key_line(i):
    # An Ed25519 blob holds 32 bytes of key; neither sshd's parser nor ours
    # judges the point, so random bytes make valid lines.
    blob = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + os.urandom(32)
    prefix = 'restrict,command="true" ' if i % 10 == 0 else ""
    return f"{prefix}ssh-ed25519 {base64.b64encode(blob).decode()} user{i}@bench\n"


ONE_KEY_BLOB = b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + bytes(range(1, 33))
ONE_KEY = "ssh-ed25519 " + base64.b64encode(ONE_KEY_BLOB).decode()
ONE_KEY_FINGERPRINT = "SHA256:" + base64.b64encode(hashlib.sha256(ONE_KEY_BLOB).digest()).decode().rstrip("=")


def write_one_key(path, size):
    with open(path, "w") as f:
        written, i = 0, 0
        while written < size:
            line = f"{ONE_KEY} copy{i}@bench\n"
            f.write(line)
            written += len(line)
            i += 1
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path, 0o600)
    return os.path.getsize(path)


def write_keys(path, count):
    with open(path, "w") as f:
        f.writelines(key_line(i) for i in range(count))
        # Flushed now, so no run pays for writing out the generator's pages.
        f.flush()
        os.fsync(f.fileno())
    os.chmod(path, 0o600)
    return os.path.getsize(path)


GNU_TIME = "/usr/bin/time"


def timed(argv, env=None):
    """Wall seconds, CPU seconds (user + system) and max RSS (KiB) of one run.
    The RSS comes from GNU time when there is one: a child forked from this
    Python would count Python's own pages too."""
    rss_file = None
    if os.access(GNU_TIME, os.X_OK):
        fd, rss_file = tempfile.mkstemp(prefix="ostlink-rss-")
        os.close(fd)
        argv = [GNU_TIME, "-f", "%M", "-o", rss_file] + list(argv)
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)
    _, _, usage = os.wait4(proc.pid, 0)
    proc.returncode = 0
    wall = time.monotonic() - start
    rss = usage.ru_maxrss
    if rss_file:
        with open(rss_file) as f:
            rss = int(f.read().split()[-1])
        os.unlink(rss_file)
    return wall, usage.ru_utime + usage.ru_stime, rss


def measure(name, argv, rounds, env=None):
    """Medians of wall and CPU time; on a shared machine CPU time is the
    steadier figure."""
    runs = [timed(argv, env) for _ in range(rounds)]
    wall = statistics.median(r[0] for r in runs)
    cpu = statistics.median(r[1] for r in runs)
    rss = max(r[2] for r in runs)
    print(f"  {name:<36} wall {wall * 1000:8.1f} ms  cpu {cpu * 1000:7.1f} ms  max RSS {rss / 1024:6.1f} MiB")
    return wall, cpu


def remove_beside_the_floor(ostlink, work, env, rounds, master):
    """Wall times of `remove` and of the floor, each on a fresh copy."""
    with open(master) as f:
        lines = f.readlines()
    doomed = lines[len(lines) // 2 + 1]  # a plain line, without options
    assert doomed.startswith("ssh-ed25519 ")
    blob = base64.b64decode(doomed.split()[1])
    fp = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
    path = os.path.join(work, "remove_me")

    def fresh():
        shutil.copyfile(master, path)
        os.chmod(path, 0o600)
        with open(path, "rb") as f:
            os.fsync(f.fileno())

    def floor():
        start = time.monotonic()
        tmp = path + ".tmp"
        with open(tmp, "wb") as out:
            subprocess.run(["grep", "-v", "-F", "-e", doomed.split()[1], path], stdout=out, check=True)
            os.fsync(out.fileno())
        os.rename(tmp, path)
        d = os.open(work, os.O_RDONLY)
        os.fsync(d)
        os.close(d)
        return time.monotonic() - start

    ours, theirs, rss = [], [], 0
    for _ in range(rounds):
        fresh()
        wall, _, r = timed([ostlink, "remove", "--yes", fp, "--authorized-keys", path], env)
        ours.append(wall)
        rss = max(rss, r)
        with open(path) as f:
            assert sum(1 for _ in f) == len(lines) - 1, "remove did not take out one line"
        fresh()
        theirs.append(floor())
    o, t = statistics.median(ours), statistics.median(theirs)
    print(f"remove one line of 100,000 ({rounds} rounds, median):")
    print(f"  {'ostlink remove --yes':<36} wall {o * 1000:8.1f} ms  max RSS {rss / 1024:6.1f} MiB")
    print(f"  {'grep -v + fsync + rename + fsync':<36} wall {t * 1000:8.1f} ms")
    print(f"  ratio ostlink / floor: wall {o / t:.2f} (goal <= 4)")


def list_memory(ostlink, work, env):
    path = os.path.join(work, "list_57")
    with open(path, "w") as f:
        written, i = 0, 0
        while written < 57 << 20:
            line = key_line(i)
            f.write(line)
            written += len(line)
            i += 1
    os.chmod(path, 0o600)
    wall, _, rss = timed([ostlink, "list", "--authorized-keys", path], env)
    print(f"list of a {os.path.getsize(path) / 1048576:.1f} MiB file ({i:,} lines, 1 round):")
    print(f"  {'ostlink list':<36} wall {wall * 1000:8.1f} ms  max RSS {rss / 1024:6.1f} MiB (goal <= 16)")
    os.unlink(path)


def check_before_the_code(ostlink, work, env, rounds):
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    import sshd_fixture
    testkit = os.path.join(os.path.dirname(ostlink), "tests", "ostlink_testkit")
    server_dir = os.path.join(work, "server")
    os.mkdir(server_dir)
    sshd = sshd_fixture.start_sshd(server_dir)
    try:
        blob = base64.b64decode(open(sshd.host_key_pub("ed25519")).read().split()[1])
        fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")
        ak = str(sshd.authorized_keys)
        subprocess.run([testkit, "install-restricted", ak, SEED, "/bin/true", os.path.join(work, "x.sock")],
                       check=True, capture_output=True, timeout=30)
        user = sshd_fixture.current_user()
        r = subprocess.run([testkit, "preflight", "127.0.0.1", str(sshd.port), user, fingerprint, SEED,
                            str(rounds * 4)], capture_output=True, text=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"the check failed: {r.stderr.strip()}")
        print(f"check before the code, private sshd on 127.0.0.1 ({rounds * 4} rounds, median):")
        print(f"  {'connect, host key, key query':<36} wall {float(r.stdout):8.1f} ms")
        base = [ostlink, "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1", "--ssh-port", str(sshd.port),
                "--ssh-fingerprint", fingerprint, "--authorized-keys", ak]
        checked = measure("window with the check", base, rounds, env)
        # --no-ssh-check still reads the server's identification (for the
        # expiry form), so the difference is the host-key check and the query.
        unchecked = measure("window, --no-ssh-check", base + ["--no-ssh-check"], rounds, env)
        print(f"  difference: wall {(checked[0] - unchecked[0]) * 1000:.1f} ms")
        # Without --ssh-fingerprint the key comes from the check's own key
        # exchange; a scan of the same server, for scale, is what that spares.
        learnt = [a for a in base if a not in ("--ssh-fingerprint", fingerprint)]
        measure("window, host key from the check", learnt, rounds, env)
        measure("ssh-keyscan of the same server", ["ssh-keyscan", "-T", "3", "-t", "ed25519,ecdsa,rsa", "-p",
                                                   str(sshd.port), "127.0.0.1"], rounds, env)
        view_and_query(ostlink, work, env, rounds, sshd)
    finally:
        sshd.stop()


def remove_rounds(argv, path, content, rounds, env):
    """remove needs its key back before each round."""
    walls = []
    for _ in range(rounds):
        with open(path, "w") as f:
            f.write(content)
        os.chmod(path, 0o600)
        walls.append(timed(argv, env)[0])
    return statistics.median(walls)


def view_and_query(ostlink, work, env, rounds, sshd):
    path = os.path.join(work, "hundred")
    content = "".join(key_line(i) for i in range(1, 100)) + ONE_KEY + " gone@bench\n"
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, 0o600)
    port = ["--ssh-port", str(sshd.port)]
    print(f"sshd's view and sshd's word, 100 lines, private sshd ({rounds * 2} rounds, median):")
    listed = measure("list (view learnt)", [ostlink, "list", "--authorized-keys", path] + port, rounds * 2, env)
    bare = measure("list, --no-ssh-check", [ostlink, "list", "--authorized-keys", path, "--no-ssh-check"] + port,
                   rounds * 2, env)
    print(f"  view adds: wall {(listed[0] - bare[0]) * 1000:.1f} ms")
    argv = [ostlink, "remove", "--yes", ONE_KEY_FINGERPRINT, "--authorized-keys", path] + port
    asked = remove_rounds(argv, path, content, rounds * 2, env)
    unasked = remove_rounds(argv + ["--no-ssh-check"], path, content, rounds * 2, env)
    print(f"  {'remove, sshd asked after it':<36} wall {asked * 1000:8.1f} ms")
    print(f"  {'remove, --no-ssh-check':<36} wall {unasked * 1000:8.1f} ms")
    print(f"  query adds: wall {(asked - unasked) * 1000:.1f} ms")


def main():
    ostlink = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    work = tempfile.mkdtemp(prefix="ostlink-bench-", dir="/tmp")
    try:
        env = dict(os.environ, TMPDIR=work)
        env.pop("SSH_CONNECTION", None)
        sizes = {}
        for count in (1, 100_000, 10_000):
            sizes[count] = write_keys(os.path.join(work, f"keys_{count}"), count)

        print(f"pairing window, serve --yes --ttl 1 ({rounds} rounds, median):")
        window = {}
        for count in (1, 100_000):
            path = os.path.join(work, f"keys_{count}")
            argv = [ostlink, "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1", "--ssh-port", "22",
                    "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check", "--authorized-keys", path]
            window[count] = measure(f"{count:,} lines ({sizes[count] / 1048576:.1f} MiB)", argv, rounds, env)
        print(f"  ratio 100,000 / 1: wall {window[100_000][0] / window[1][0]:.3f} (goal <= 1.05)")
        remove_beside_the_floor(ostlink, work, env, rounds * 2, os.path.join(work, "keys_100000"))
        list_memory(ostlink, work, env)

        path = os.path.join(work, "keys_10000")
        print(f"list of 10,000 lines ({sizes[10_000] / 1048576:.1f} MiB, {rounds * 2} rounds, median):")
        ours = measure("ostlink list", [ostlink, "list", "--no-log", "--authorized-keys", path], rounds * 2, env)
        theirs = measure("ssh-keygen -l -f", [shutil.which("ssh-keygen") or "ssh-keygen", "-l", "-f", path],
                         rounds * 2, env)
        print(f"  ratio ostlink / ssh-keygen: wall {ours[0] / theirs[0]:.3f}, cpu {ours[1] / theirs[1]:.3f}")
        check_before_the_code(ostlink, work, env, rounds)

        one_key = os.path.join(work, "one_key")
        size = write_one_key(one_key, 60 << 20)
        print(f"a {size / 1048576:.1f} MiB file, every line the same key (1 round):")
        argv = [ostlink, "serve", "--yes", "--ttl", "1", "--advertise-host", "127.0.0.1", "--ssh-port", "22",
                "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check", "--authorized-keys", one_key]
        measure("serve window", argv, 1, env)
        measure("remove --yes (every line)", [ostlink, "remove", "--yes", ONE_KEY_FINGERPRINT, "--authorized-keys",
                                              one_key], 1, env)
        left = os.path.getsize(one_key)
        print(f"  left after remove: {left} bytes")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
