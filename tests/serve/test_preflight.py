# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Before the code is shown, serve asks the real sshd whether it would take
the temporary key (a public-key query without a signature) and checks the
host key the code pins: a pairing that cannot work fails at once, saying why,
with nothing left behind; a server it cannot reach only costs a warning."""

import os
import signal
import socket
import subprocess
import sys
import time

import pytest

import sshd_fixture
from serve_window import FAKE_FINGERPRINT, WAIT, Phone, Window, assert_enrolled, fingerprint, wait_for, \
    without_strict_modes_warning
from sshd_fixture import current_user


def refusal(sshd, authorized_keys):
    return (f"error: sshd at 127.0.0.1:{sshd.port} does not accept the pairing key for {current_user()}; "
            f"check that its AuthorizedKeysFile includes {authorized_keys}, that AllowUsers, AllowGroups and "
            f"DenyUsers admit {current_user()}, that PubkeyAuthentication is yes, that PubkeyAcceptedAlgorithms "
            "allows ssh-ed25519, that StrictModes accepts the file and the directories above it, and that sshd "
            'reads expiry-time="')


def assert_failed_before_the_code(w, expected_start):
    assert w.wait_exit() == 1
    err = without_strict_modes_warning(w.stderr())
    assert err.startswith(expected_start), err
    assert err.count("\n") == 1, err
    assert not w.code_path.exists()
    assert (w.stdout_path.read_text() if w.stdout_path.exists() else "") == ""
    w.assert_nothing_left()


# The normal case: nothing more is printed, and the phone pairs as before.
# A release without penalties (the system's 9.2) is only asked, so the one
# login sshd logs is the phone's.
def test_accepted_key_pairs_quietly(paired, sshd):
    w, phone = paired
    w.popen()
    req = phone.request(w.code())
    assert w.wait_exit() == 0
    assert req.wait(timeout=WAIT) == 0
    assert without_strict_modes_warning(w.stderr()) == ""
    assert_enrolled(w.authorized_keys.read_text(), phone.public_line)
    assert sshd.log().count("Accepted publickey for") == 1


# Each sshd refuses the key for its own reason; the query sees the refusal,
# so serve names the file it wrote and what to check, removes its line and
# never shows the code. sshd's log shows the cause is among those named.
@pytest.mark.parametrize("config, elsewhere, cause", [
    pytest.param((), True, "Could not open user", id="AuthorizedKeysFile elsewhere"),
    pytest.param(("AllowUsers ostlink-nobody",), False, "not allowed because not listed in AllowUsers",
                 id="AllowUsers"),
    pytest.param(("PubkeyAcceptedAlgorithms rsa-sha2-512,rsa-sha2-256",), False,
                 "not in PubkeyAcceptedAlgorithms", id="no ssh-ed25519 in PubkeyAcceptedAlgorithms"),
])
def test_refusing_sshd_fails_before_the_code(ostlink_bin, tmp_path, config, elsewhere, cause):
    sshd_dir = tmp_path / "server"
    sshd_dir.mkdir()
    server = sshd_fixture.start_sshd(sshd_dir, config=config,
                                     authorized_keys=sshd_dir / "elsewhere" if elsewhere else None)
    w = Window(ostlink_bin, tmp_path, host_port=server.port)
    try:
        w.authorized_keys.write_text("")
        w.authorized_keys = w.authorized_keys if elsewhere else server.authorized_keys
        w.popen()
        assert_failed_before_the_code(w, refusal(server, w.authorized_keys))
        assert cause in server.log(), server.log()[-3000:]
    finally:
        w.stop()
        server.stop()


# A mistyped --ssh-fingerprint: the code would pin a key no phone sees.
def test_wrong_fingerprint_names_both(window, sshd):
    window.host_port = sshd.port
    window.authorized_keys = sshd.authorized_keys
    window.popen("--ssh-fingerprint", FAKE_FINGERPRINT)
    shown = fingerprint(sshd.host_key_pub("ed25519").read_text())
    assert_failed_before_the_code(window, (
        f"error: the SSH server at 127.0.0.1:{sshd.port} shows the host key {shown}, but the pairing code would "
        f"pin {FAKE_FINGERPRINT} (from --ssh-fingerprint)\n"))
    assert sshd.authorized_keys.read_text() == ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# An address this host does not have (behind NAT, say): the check runs on the
# loopback, finds nothing there, says so once and shows the code.
def test_unreachable_server_warns_once_and_shows_the_code(window):
    port = free_port()
    window.advertise_host = "192.0.2.7"
    window.host_port = port
    window.popen("--ssh-fingerprint", FAKE_FINGERPRINT)
    window.code()
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    assert without_strict_modes_warning(window.stderr()) == (
        f"warning: could not check that sshd at 127.0.0.1:{port} accepts the pairing key (connection refused); "
        "the code is shown unchecked\n")
    window.assert_nothing_left()


# A configuration-management run that rewrites the file from an older read
# just after serve added its line: the check says so, and nothing about
# sshd's settings. The rewriter races the check; a window it lost pairs and is
# ended, a window it won must say what happened.
REWRITER = r"""
import os, sys, time
path, deadline = sys.argv[1], time.monotonic() + float(sys.argv[2])
old = open(path, "rb").read()
while time.monotonic() < deadline:
    try:
        now = open(path, "rb").read()
    except FileNotFoundError:
        continue
    if b"ostlink-temporary" in now:
        with open(path + ".cm-tmp", "wb") as f:
            f.write(old)
        os.replace(path + ".cm-tmp", path)
        break
"""


def test_a_rewriter_that_drops_the_line_is_named(ostlink_bin, tmp_path, sshd):
    sshd.authorized_keys.write_text("")
    said = None
    for attempt in range(8):
        w = Window(ostlink_bin, tmp_path / f"try{attempt}", authorized_keys=sshd.authorized_keys,
                   host_port=sshd.port)
        w.workdir.mkdir()
        rewriter = subprocess.Popen([sys.executable, "-c", REWRITER, str(sshd.authorized_keys), str(WAIT)],
                                    stdin=subprocess.DEVNULL)
        try:
            time.sleep(0.2)  # it has read the file before serve adds to it
            w.popen()
            status = wait_for(lambda: w.proc.poll() is not None or (w.code_path.exists() and "code"),
                              "serve to show the code or fail")
            if status == "code":
                os.kill(w.pid, signal.SIGINT)
                w.wait_exit()
                continue
            said = without_strict_modes_warning(w.stderr())
            break
        finally:
            if rewriter.poll() is None:
                os.kill(rewriter.pid, signal.SIGKILL)
            rewriter.wait()
            w.stop()
    if said is None:
        pytest.skip("the rewriter never came before the check")
    assert said == (f"error: another program rewrote {sshd.authorized_keys} meanwhile and dropped the pairing key; "
                    "try again when it is done\n")


# Another local user's sshd at the loopback stand-in of an address this host
# does not have: a warning that the check met another server, then the code,
# also when the fingerprint was typed.
@pytest.mark.parametrize("typed", [False, True], ids=["discovered", "typed"])
def test_a_squatted_stand_in_only_warns(window, sshd, typed):
    window.advertise_host = "192.0.2.7"
    window.host_port = sshd.port
    window.authorized_keys = sshd.authorized_keys
    window.popen("--ssh-fingerprint", FAKE_FINGERPRINT)
    window.code()
    os.kill(window.pid, signal.SIGINT)
    assert window.wait_exit() == 0
    shown = fingerprint(sshd.host_key_pub("ed25519").read_text())
    assert without_strict_modes_warning(window.stderr()) == (
        f"warning: could not check that sshd at 127.0.0.1:{sshd.port} accepts the pairing key (the server there "
        f"shows the host key {shown}, not the {FAKE_FINGERPRINT} of 192.0.2.7:{sshd.port}, so it is another "
        "server); the code is shown unchecked\n")
    window.assert_nothing_left()


# After the enrolment sshd itself is asked about the enrolled key: one whose
# type its settings refuse is told at once, while the person still watches.
@pytest.mark.parametrize("config, refused", [
    ((), False),
    (("PubkeyAcceptedAlgorithms ssh-ed25519",), True),
], ids=["admitted", "type refused"])
def test_the_enrolled_key_is_asked_about(ostlink_bin, tmp_path, config, refused):
    (tmp_path / "server").mkdir()
    server = sshd_fixture.start_sshd(tmp_path / "server", config=config)
    w = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
    phone = Phone(ostlink_bin, tmp_path)
    try:
        rsa = tmp_path / "rsa"
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "rsa", "-b", "3072", "-C", "phone@test", "-f", str(rsa)],
                       check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
        phone.public_path = rsa.with_suffix(".pub")
        phone.public_line = phone.public_path.read_text().strip()
        w.popen()
        req = phone.request(w.code())
        assert w.wait_exit() == 0
        assert req.wait(timeout=WAIT) == 0
        err = without_strict_modes_warning(w.stderr())
        if refused:
            assert err == (f"warning: sshd at 127.0.0.1:{server.port} does not admit the enrolled key "
                           f"{fingerprint(phone.public_line)} for {current_user()}; check that its AuthorizedKeysFile "
                           f"includes {server.authorized_keys}, that PubkeyAcceptedAlgorithms allows ssh-rsa, that "
                           "RequiredRSASize admits the key, and that StrictModes accepts the file and the directories "
                           "above it (sshd's log says which one refused)\n")
        else:
            assert err == ""
    finally:
        phone.stop()
        w.stop()
        server.stop()
