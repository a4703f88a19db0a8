#!/usr/bin/env python3
# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""ostlink's reading of authorized_keys lines against sshd's own.

Lines are made by mutating spellings of a few real keys (key type names,
white space and bytes in and around the Base64, option names, quoting and
values, dates, from= patterns, NUL and CR). For each line, sshd is asked
with a public-key query without signature whether it would let the key in
from 127.0.0.1 (PK_OK or not), and `ostlink list --json` is asked the same:
a line admits the key when ostlink reads that key from it, sshd accepts the
line, it has not expired, and from= lets 127.0.0.1 in.

Usage: sshd_differential.py OSTLINK TESTKIT [LINES] [SEED] [TARBALL]. With
TARBALL (an openssh-*.tar.gz, built once into the cache) that release's
sshd judges, else the system's; ostlink is told the release either way.
Prints the count and the disagreements; exits 1 on any.
"""

import base64
import json
import os
import pathlib
import random
import select
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from sshd_fixture import SYSTEM_RELEASE, current_user, openssh_build, start_sshd  # noqa: E402

CLIENT = "127.0.0.1"
# RSA stays last, Ed25519 first: the tests pick them by place. A DSA key is
# one that the default settings refuse before any file is read.
KEY_KINDS = (("ed25519", []), ("ecdsa", ["-b", "256"]), ("ecdsa", ["-b", "384"]), ("ecdsa", ["-b", "521"]),
             ("dsa", []), ("rsa", ["-b", "2048"]))
# sshd's extra lines: many queries on one connection.
ANSWER_DEADLINE = 30
SSHD_CONFIG = ["MaxAuthTries 1000000", "LoginGraceTime 0"]


def sshd_config(release):
    """SSHD_CONFIG for that release: from 9.8 the penalties for connections
    that do not log in would shut the many short ones out."""
    return SSHD_CONFIG + (["PerSourcePenalties no"] if release >= (9, 8) else [])


def release_env(release):
    """What tells ostlink the release of the tests' sshd."""
    return {"OSTLINK_SSHD_RELEASE_FOR_TESTS": ".".join(str(n) for n in release)}


def make_keys(directory):
    """Public key lines ("type base64") of one fresh key of each kind."""
    keys = []
    for i, (kind, bits) in enumerate(KEY_KINDS):
        path = pathlib.Path(directory) / f"key{i}"
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", kind, *bits, "-C", "", "-f", str(path)],
                       check=True, stdin=subprocess.DEVNULL, timeout=60)
        keys.append(" ".join(path.with_suffix(".pub").read_text().split()[:2]))
    return keys


def fingerprint(public_line):
    import hashlib
    blob = base64.b64decode(public_line.split()[1])
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


class Oracle:
    """sshd's answers through ostlink_testkit pk-oracle on one connection."""

    def __init__(self, testkit, sshd):
        self.sshd = sshd
        self.proc = subprocess.Popen([str(testkit), "pk-oracle", sshd.host, str(sshd.port), current_user()],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def admits(self, line: bytes, key: str) -> bool:
        with open(self.sshd.authorized_keys, "wb") as f:
            f.write(line + b"\n")
        self.proc.stdin.write(key + "\n")
        self.proc.stdin.flush()
        if not select.select([self.proc.stdout], [], [], ANSWER_DEADLINE)[0]:
            raise RuntimeError(f"pk-oracle gave no answer within {ANSWER_DEADLINE} s")
        answer = self.proc.stdout.readline()
        if answer not in ("1\n", "0\n"):
            raise RuntimeError(f"pk-oracle stopped: {answer!r}")
        return answer == "1\n"

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)


def ostlink_verdicts(ostlink, directory, lines, release):
    """Per line (in order): the fingerprint ostlink reads and whether the
    line admits it from CLIENT now, or None when ostlink reads no key."""
    path = pathlib.Path(directory) / "judged"
    path.write_bytes(b"".join(line + b"\n" for line in lines))
    env = dict(os.environ, SSH_CONNECTION=f"{CLIENT} 40000 {CLIENT} 22", **release_env(release))
    out = subprocess.run([str(ostlink), "list", "--json", "--authorized-keys", str(path)], env=env,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=300, check=True).stdout
    verdicts = [None] * len(lines)
    for row in json.loads(out):
        if row["error"] is not None:
            continue
        # A from= that only a host-name lookup could still turn is admitted
        # under UseDNS no, as this sshd runs.
        admits = row["accepted"] and not row["expired"] and row["from"] in ("any", "permits", "cannot-tell")
        verdicts[row["line"] - 1] = (row["fingerprint"], admits)
    return verdicts


# ---- the spellings ----------------------------------------------------------

OPTIONS = [
    "restrict", "no-pty", "pty", "RESTRICT", "No-Pty", "no-port-forwarding", "port-forwarding",
    "no-agent-forwarding", "no-x11-forwarding", "no-user-rc", "verify-required", "no-touch-required",
    "touch-required", 'command="echo hi"', 'COMMAND="x"', 'command=""', 'command="a \\"b\\" c"', 'command=x',
    'from="127.0.0.1"', 'from="127.0.0.0/8"', 'from="127.0.0.*"', 'from="127.0.0.?"', 'from="!127.0.0.1,*"',
    'from="127.0.0.1/8"', 'from="127.0.0.1,"', 'from="10.0.0.0/8"', 'from="localhost"', 'from="*"',
    'from="127.1"', 'from="::1,127.0.0.1"', 'from="!10.0.0.1,127.0.0.0/24"', 'from=""', 'from="!"',
    'from="127.0.0.0/33"', 'from="127.0.0.1/32"', 'from="LOCALHOST,127.0.0.1"', 'from="127.0.0.1,!local*"',
    'expiry-time="20991231"', 'expiry-time="20991231Z"', 'expiry-time="20991231UTC"', 'expiry-time="20991231utc"',
    'expiry-time="209912312359"', 'expiry-time="20991231235959Z"', 'expiry-time="20991231240000Z"',
    'expiry-time="20990230Z"', 'expiry-time="2099010112Z"', 'expiry-time="19991231"', 'expiry-time="20200101Z"',
    'expiry-time="19700101Z"', 'expiry-time="2099 1 1"', 'expiry-time="20991301Z"', 'expiry-time="20991231235960Z"',
    'expiry-time="209912312360Z"', 'expiry-time="Z"', 'expiry-time=""', 'expiry-time="20991231z"',
    'environment="A=1"', 'environment="A-B=1"', 'environment="AB"', 'environment="_x=y z"',
    'permitopen="localhost:22"', 'permitopen="localhost:ssh"', 'permitopen="localhost/22"', 'permitopen="localhost"',
    'permitopen="localhost:0"', 'permitopen="[::1]:22"', 'permitopen="*:*"', 'permitlisten="22"',
    'permitlisten="localhost:8080"', 'tunnel="1"', 'tunnel="any"', 'tunnel="ANY"', 'tunnel="x"',
    'principals="root"', "cert-authority", "foo", "no-restrict", "permit-pty", "ptyx", 'command ="x"', "",
    # What releases read apart: dates strptime reads only in part, masks
    # after white space or a sign or past the family's width, host names
    # matched against the address text.
    'expiry-time="20991299"', 'expiry-time="209912311260"', 'expiry-time="20200199"', 'from="127.0.0.0/ 8"',
    'from="127.0.0.0/+8"', 'from="127.0.0.0/-0"', 'from="127.0.0.0/200,127.0.0.1"', 'from="!localhost,*"',
    'from="!*.example.com,127.0.0.1"',
]
SEPARATORS = [" ", "\t", "  ", " \t ", "\v", "\f", "\r", "\u00a0", "\u3000"]
LEAD = ["", "", "", " ", "\t", "\v", "\f", "\r", "\u00a0"]
TAILS = ["", "", " comment", "\tcomment", " Ren\udce9@old-host", " \0junk", "\0junk", "\r", " c\r", " # x",
         " a\tb", " " + "x" * 300]
RSA_NAMES = ["ssh-rsa", "rsa-sha2-256", "rsa-sha2-512", "ssh-rsa-cert-v01@openssh.com", "RSA", "ssh-dss"]
OTHER_NAMES = ["ssh-ed25519", "SSH-ED25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
               "sk-ssh-ed25519@openssh.com", "webauthn-sk-ecdsa-sha2-nistp256@openssh.com",
               "ssh-ed25519-cert-v01@openssh.com", "ed25519"]


def b64_mutation(rng, b64):
    choice = rng.randrange(14)
    if choice == 0:
        return b64
    if choice <= 3:  # white space sshd's decoder skips, or one it does not
        at = rng.randrange(len(b64) + 1)
        return b64[:at] + rng.choice(["\r", "\v", "\f", "\r\r", "\v\f", " ", "\t"]) + b64[at:]
    if choice == 4:
        return b64.rstrip("=")
    if choice == 5:
        return b64 + "="
    if choice == 6:  # bytes after the key
        blob = base64.b64decode(b64) + bytes(rng.randrange(1, 4))
        return base64.b64encode(blob).decode()
    if choice == 7:
        at = rng.randrange(len(b64))
        return b64[:at] + rng.choice("AZaz09+/-_=.") + b64[at + 1:]
    if choice == 8:
        return b64.replace("+", "-").replace("/", "_")
    if choice == 9:  # non-zero unused bits
        return b64[:-2] + "B=" if b64.endswith("=") and not b64.endswith("==") else b64[:-3] + "B=="
    if choice == 10:  # a longer blob name / alias inside
        blob = base64.b64decode(b64)
        name_len = int.from_bytes(blob[:4], "big")
        name = blob[4:4 + name_len]
        alias = rng.choice([name.upper(), name + b"\0", b"ed25519", b"RSA", b"rsa-sha2-512", b"ECDSA", name])
        return base64.b64encode(len(alias).to_bytes(4, "big") + alias + blob[4 + name_len:]).decode()
    if choice == 11:  # a needless zero byte before an integer or point
        blob = base64.b64decode(b64)
        name_len = int.from_bytes(blob[:4], "big")
        rest = blob[4 + name_len:]
        if len(rest) >= 4:
            n = int.from_bytes(rest[:4], "big")
            rest = (n + 1).to_bytes(4, "big") + b"\0" + rest[4:]
        return base64.b64encode(blob[:4 + name_len] + rest).decode()
    if choice == 12:
        return b64[: rng.randrange(len(b64))]
    return b64 + "\r"


def key_name(rng, key_type):
    if rng.random() < 0.7:
        return key_type
    if key_type == "ssh-rsa":
        return rng.choice(RSA_NAMES)
    return rng.choice(OTHER_NAMES + [key_type.upper()])


def options_field(rng):
    if rng.random() < 0.45:
        return None
    items = [rng.choice(OPTIONS) for _ in range(rng.randrange(1, 4))]
    field = ",".join(items)
    r = rng.random()
    if r < 0.05:
        field = "," + field
    elif r < 0.1:
        field += ","
    elif r < 0.13:
        field = field.replace('"', "", 1)
    elif r < 0.16:
        field = field.replace(",", " ", 1)
    return field


def make_line(rng, key):
    key_type, b64 = key.split()
    text = rng.choice(LEAD)
    field = options_field(rng)
    if field is not None:
        text += field + (rng.choice(SEPARATORS) if rng.random() < 0.3 else " ")
    sep = rng.choice(SEPARATORS) if rng.random() < 0.3 else " "
    text += key_name(rng, key_type) + sep + b64_mutation(rng, b64) + rng.choice(TAILS)
    data = text.encode("utf-8", "surrogateescape")  # \udce9: the one Latin-1 byte 0xe9
    if rng.random() < 0.15:  # one byte changed, inserted or taken out
        data = bytearray(data)
        at = rng.randrange(len(data))
        op = rng.randrange(3)
        byte = rng.choice([0, 0x0d, 0x0b, 0x20, 0x09, 0x22, 0x2c, 0x3d, 0x5c, 0xa0, 0xe9, rng.randrange(1, 256)])
        if op == 0:
            data[at] = byte
        elif op == 1:
            data.insert(at, byte)
        elif len(data) > 1:
            del data[at]
        data = bytes(data).replace(b"\n", b"")
    return data


def short_name(b64, name):
    """The key's Base64 with its type inside the blob named `name`."""
    blob = base64.b64decode(b64)
    name_len = int.from_bytes(blob[:4], "big")
    return base64.b64encode(len(name).to_bytes(4, "big") + name + blob[4 + name_len:]).decode()


def table_lines(keys):
    """The fixed cases first: the spellings and options this reader must get
    right, each over the first key; then the canonical line of each key."""
    ed, rsa = keys[0], keys[-1]
    ed_b64, rsa_b64 = ed.split()[1], rsa.split()[1]
    cases = [
        (ed, ed.encode()),
        (rsa, ("rsa-sha2-256 " + rsa_b64).encode()),
        (rsa, ("rsa-sha2-512 " + rsa_b64).encode()),
        (ed, ("ssh-ed25519 " + ed_b64[:20] + "\v" + ed_b64[20:]).encode()),
        (ed, ("ssh-ed25519 " + ed_b64[:20] + "\f" + ed_b64[20:]).encode()),
        (ed, ("ssh-ed25519 " + ed_b64[:20] + "\r" + ed_b64[20:]).encode()),
        (ed, ("ssh-ed25519 " + ed_b64).encode() + b"\0junk"),
        (ed, ("restrict,pty ssh-ed25519 " + ed_b64[:10] + "\r" + ed_b64[10:]).encode()),
        (rsa, ("no-pty rsa-sha2-512 " + rsa_b64).encode()),
        (ed, ("ssh-ed25519 " + ed_b64 + " Ren\xe9@old-host").encode("latin-1")),
        (ed, ('foo-bar="1" ' + ed).encode()),
        (ed, ('expiry-time="20991231240000Z" ' + ed).encode()),
        (ed, ('expiry-time="20991231UTC" ' + ed).encode()),
        (ed, ('expiry-time="20991231Z" ' + ed).encode()),
        (ed, ('expiry-time="20990230Z" ' + ed).encode()),
        (ed, ('expiry-time="20200101Z" ' + ed).encode()),
        (ed, ('from="!127.0.0.1,*" ' + ed).encode()),
        (ed, ('from="127.0.0.0/8" ' + ed).encode()),
        (ed, ("\v" + ed).encode()),
        (ed, ("restrict\u00a0" + ed).encode()),
        (ed, ("cert-authority " + ed).encode()),
        (ed, ('principals="root" ' + ed).encode()),
        (ed, ("ssh-ed25519 " + base64.b64encode(base64.b64decode(ed_b64) + b"\0\0\0").decode()).encode()),
        (ed, ("ssh-ed25519-cert-v01@openssh.com " + ed_b64).encode()),
        (ed, ('verify-required ' + ed).encode()),
        (ed, ('no-touch-required ' + ed).encode()),
        (ed, ('expiry-time="20991299" ' + ed).encode()),
        (ed, ('expiry-time="209912311260" ' + ed).encode()),
        (ed, ('touch-required ' + ed).encode()),
        (ed, ('from="127.0.0.0/+8" ' + ed).encode()),
        (ed, ('from="127.0.0.0/ 8" ' + ed).encode()),
        (ed, ('from="127.0.0.0/200,127.0.0.1" ' + ed).encode()),
        (ed, ('from="!localhost,*" ' + ed).encode()),
        (ed, ("ssh-ed25519 " + short_name(ed_b64, b"ED25519")).encode()),
        (rsa, ("ssh-rsa " + short_name(rsa_b64, b"rsa")).encode()),
    ]
    cases += [(k, k.encode()) for k in keys]
    return cases


def run(ostlink, testkit, count, seed, log=print, build=None):
    """Returns (lines judged, disagreements as (line, key, sshd, ostlink)).
    `build`: the OpenSSH release whose sshd judges (None: the system's)."""
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="ostlink-differential-") as work:
        keys = make_keys(work)
        cases = table_lines(keys)
        while len(cases) < count:
            key = rng.choice(keys)
            cases.append((key, make_line(rng, key)))
        sshd = start_sshd(pathlib.Path(work), extra_config=sshd_config(build.release if build else SYSTEM_RELEASE),
                          build=build)
        oracle = Oracle(testkit, sshd)
        disagreements = []
        admitted = 0
        try:
            chunk = 2000
            for start in range(0, len(cases), chunk):
                part = cases[start:start + chunk]
                verdicts = ostlink_verdicts(ostlink, work, [line for _, line in part], sshd.release)
                for (key, line), verdict in zip(part, verdicts):
                    ours = verdict is not None and verdict[0] == fingerprint(key) and verdict[1]
                    theirs = oracle.admits(line, key)
                    admitted += theirs
                    if ours != theirs:
                        disagreements.append((line, key, theirs, ours))
        finally:
            oracle.close()
            sshd.stop()
    for line, key, theirs, ours in disagreements[:50]:
        log(f"disagree: sshd {'admits' if theirs else 'refuses'}, ostlink {'admits' if ours else 'refuses'}: "
            f"{line!r} (key {key.split()[0]})")
    log(f"sshd admitted the key through {admitted} of {len(cases)} lines")
    return len(cases), disagreements


def main():
    ostlink, testkit = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10_000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 18
    build = openssh_build(pathlib.Path(sys.argv[5])) if len(sys.argv) > 5 else None
    judged, disagreements = run(ostlink, testkit, count, seed, build=build)
    rate = len(disagreements) / judged
    print(f"{judged} lines judged by sshd and ostlink, {len(disagreements)} disagreements ({rate:.4%})")
    sys.exit(1 if disagreements else 0)


if __name__ == "__main__":
    main()
