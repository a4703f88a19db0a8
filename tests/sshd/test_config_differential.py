# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Generated sshd_config files (global settings spelt in several ways, Match
blocks of every criterion with patterns and negations, an Include with
blocks of its own, settings in places sshd refuses them) read by
`sshd -T -C` and by our reader for the same connection (from several client
addresses, to either local address and port): the same files and settings,
or both refusing."""

import grp
import json
import pwd
import random
import subprocess

import pytest

import sshd_fixture

USER = sshd_fixture.current_user()
GROUP = grp.getgrgid(pwd.getpwnam(USER).pw_gid).gr_name
LPORT = 2222
CASES = 100
SEED = 2026
FIELDS = ("files", "authorized_keys_command", "authorized_keys_command_user", "trusted_user_ca_keys",
          "revoked_keys", "pubkey_authentication", "accepted_algorithms", "required_rsa_size", "use_dns",
          "strict_modes", "max_auth_tries", "pubkey_auth_options")
USERS = [USER, "*", f"!{USER},*", "nobody", f"{USER[:1]}*", f"*,!{USER}"]
CLIENTS = ["127.0.0.1", "10.1.2.3", "::1", "192.168.7.9"]
ADDRESSES = ["10.1.2.0/24", "192.168.*", "127.0.0.1", "127.0.0.0/8", "!127.0.0.1,*", "10.0.0.0/8", "127.0.0.*",
             "::1", "127.0.0.1/8"]
CRITERIA = [("User", USERS), ("Group", [GROUP, "*", f"!{GROUP},*", "nogroup-here"]), ("Address", ADDRESSES),
            ("LocalAddress", ADDRESSES), ("LocalPort", [str(LPORT), "22"]),
            ("Host", ["127.0.0.1", "*.example", "127.*"])]


def releases():
    builds, why = sshd_fixture.openssh_builds(["8.0p1", "8.4p1", "9.1p1", "10.2p1"])
    others = [pytest.param(b, id=b.name) for b in builds] or [
        pytest.param(None, id="other releases", marks=pytest.mark.skip(reason=why))]
    return [pytest.param(None, id="system")] + others


def _setting(rng, release, in_match):
    algs = "PubkeyAcceptedAlgorithms" if release >= (8, 5) else "PubkeyAcceptedKeyTypes"
    choices = [
        lambda: f"MaxAuthTries {rng.randint(1, 9)}",
        lambda: f"PubkeyAuthentication {rng.choice(['yes', 'no', 'Yes'])}",
        lambda: "AuthorizedKeysFile " + " ".join(rng.sample([".ssh/a", "%h/b", "/etc/k/%u", "none", "c%%"], 2)),
        lambda: f"RevokedKeys /etc/ssh/revoked{rng.randint(1, 3)}",
        lambda: f"{algs} {rng.choice(['+ssh-rsa', '-ecdsa*', 'ssh-ed25519,rsa-sha2-*'])}",
        lambda: "AuthorizedKeysCommand /bin/echo %u",
        lambda: f"AuthorizedKeysCommandUser {rng.choice(['nobody', 'root'])}",
    ]
    if release >= (8, 2):
        choices.append(lambda: f"PubkeyAuthOptions {rng.choice(['none', 'touch-required', 'verify-required'])}")
    if release >= (9, 1):
        choices.append(lambda: f"RequiredRSASize {rng.choice([1024, 2048, 3072])}")
    # Global-only settings: inside a Match block sshd refuses the whole file.
    if not in_match or rng.random() < 0.05:
        choices += [lambda: f"StrictModes {rng.choice(['yes', 'no'])}", lambda: f"UseDNS {rng.choice(['yes', 'no'])}"]
    return _spelling(rng, release, rng.choice(choices)())


# The same setting written another way: the keyword's case, an = after it, a
# comment after the value (which releases before 8.7 read as more words).
def _spelling(rng, release, line):
    keyword, _, value = line.partition(" ")
    keyword = rng.choice([keyword, keyword.lower(), keyword.upper()])
    line = keyword + rng.choice([" ", "=", " = "]) + value
    if rng.random() < 0.1:
        line += " # a comment"
    return line


def _match(rng):
    if rng.random() < 0.15:
        return "Match all"
    picked = rng.sample(CRITERIA, rng.randint(1, 2))
    return "Match " + " ".join(f"{name} {rng.choice(values)}" for name, values in picked)


def _file(rng, release, include=None):
    lines, in_match = [], False
    for _ in range(rng.randint(2, 8)):
        roll = rng.random()
        if roll < 0.25:
            lines.append(_match(rng))
            in_match = True
        elif roll < 0.32 and include:
            lines.append(f"Include {include}")
        else:
            lines.append(("  " if in_match else "") + _setting(rng, release, in_match))
    return "\n".join(lines) + "\n"


def _run(command, stdin=None):
    return subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=30)


@pytest.mark.parametrize("build", releases())
def test_generated_configurations_read_as_sshd_reads_them(tmp_path, testkit_bin, build):
    sshd = str(build.sshd) if build else sshd_fixture.SSHD
    release = build.release if build else sshd_fixture.SYSTEM_RELEASE
    version = f"{release[0]}.{release[1]}"
    host_key = tmp_path / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(host_key)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    rng = random.Random(SEED)
    differences, refused = [], 0
    for i in range(CASES):
        included = tmp_path / f"inc{i}.conf"
        included.write_text(_file(rng, release))
        main = tmp_path / f"case{i}"
        text = _file(rng, release, str(included) if release >= (8, 2) else None)
        main.write_text(f"HostKey {host_key}\n{text}")
        addr, laddr, lport = rng.choice(CLIENTS), rng.choice(["127.0.0.1", "::1"]), rng.choice([LPORT, 22])
        spec = f"user={USER},host={addr},addr={addr},laddr={laddr},lport={lport}"
        told = _run([sshd, "-T", "-C", spec, "-f", str(main)])
        ours = _run([str(testkit_bin), "config-view", str(main), USER, addr, laddr, str(lport), version])
        if told.returncode != 0 or ours.returncode != 0:
            refused += 1
            if (told.returncode != 0) != (ours.returncode != 0):
                differences.append(f"case{i}:\n{text}sshd: {told.stderr.strip()!r}, ours: {ours.stderr.strip()!r}")
            continue
        by_sshd = json.loads(_run([str(testkit_bin), "test-output-view", USER, version], told.stdout).stdout)
        by_us = json.loads(ours.stdout)
        for field in FIELDS:
            if by_sshd[field] != by_us[field]:
                differences.append(f"case{i}:\n{text}{field}: sshd {by_sshd[field]!r}, ours {by_us[field]!r}")
    assert differences == []
    assert refused < CASES // 2, "the generator should mostly make files sshd takes"
