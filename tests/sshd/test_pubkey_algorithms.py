# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""PubkeyAcceptedAlgorithms as sshd assembles it, per release: generated
values (names, patterns, the + - ^ forms, negations, empty items) given to
`sshd -T` and to our assembler must give the same list, or both a refusal.
The releases span the changes of default and of built-in order: 8.0, 8.2,
8.7, 9.1, the system's 9.2, 10.2."""

import random
import subprocess

import pytest

import sshd_fixture

NAMES = ["ssh-ed25519", "ssh-rsa", "rsa-sha2-256", "rsa-sha2-512", "ssh-dss", "ecdsa-sha2-nistp256",
         "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com",
         "webauthn-sk-ecdsa-sha2-nistp256@openssh.com", "ssh-ed25519-cert-v01@openssh.com",
         "ssh-rsa-cert-v01@openssh.com", "rsa-sha2-512-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com"]
PATTERNS = ["*", "ssh-*", "*-cert-v01@openssh.com", "rsa-sha2-*", "ecdsa*", "?sh-rsa", "*25519*", "sk-*",
            "*@openssh.com", "nothing-*", "!ssh-rsa", "ssh-ed448"]
CASES = 120
SEED = 26


def values():
    rng = random.Random(SEED)
    out = []
    for _ in range(CASES):
        items = [rng.choice(NAMES + PATTERNS) for _ in range(rng.randint(1, 3))]
        if rng.random() < 0.1:
            items.insert(rng.randint(0, len(items)), "")
        out.append(rng.choice(["", "+", "-", "^"]) + ",".join(items))
    return out


def releases():
    builds, why = sshd_fixture.openssh_builds(["8.0p1", "8.2p1", "8.7p1", "9.1p1", "10.2p1"])
    others = [pytest.param(b, id=b.name) for b in builds] or [
        pytest.param(None, id="other releases", marks=pytest.mark.skip(reason=why))]
    return [pytest.param("system", id="system")] + others


def _sshd_list(sshd, folder, keyword, value, host_key):
    config = folder / "sshd_config"
    config.write_text(f"HostKey {host_key}\n{keyword} {value}\n")
    told = subprocess.run([sshd, "-T", "-f", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)
    if told.returncode != 0:
        return "error"
    for line in told.stdout.splitlines():
        word, _, rest = line.partition(" ")
        if word in ("pubkeyacceptedalgorithms", "pubkeyacceptedkeytypes"):
            return rest
    return "missing"


@pytest.mark.parametrize("build", releases())
def test_assembly_agrees_with_sshd(tmp_path, testkit_bin, build):
    sshd = sshd_fixture.SSHD if build == "system" else str(build.sshd)
    release = sshd_fixture.SYSTEM_RELEASE if build == "system" else build.release
    keyword = "PubkeyAcceptedAlgorithms" if release >= (8, 5) else "PubkeyAcceptedKeyTypes"
    host_key = tmp_path / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(host_key)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    tried = [v for v in values() if v.strip(",")]
    ours = subprocess.run([str(testkit_bin), "assemble-algorithms", f"{release[0]}.{release[1]}"],
                          input="\n".join(tried) + "\n", capture_output=True, text=True, timeout=30)
    assert ours.returncode == 0, ours.stderr
    got = ours.stdout.split("\n")[:len(tried)]
    differences = [f"{v!r}: sshd {want!r}, ours {mine!r}"
                   for v, mine in zip(tried, got)
                   if (want := _sshd_list(sshd, tmp_path, keyword, v, host_key)) != mine]
    assert differences == []
