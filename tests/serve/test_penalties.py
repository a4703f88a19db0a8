# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""OpenSSH 9.8 and later hold back, for a while, an address whose connections
end without a login (PerSourcePenalties, on by default). A window must cost
such an sshd nothing: its check takes the host key from its own key exchange
and ends in a login, so windows in a row from one address keep working. When
sshd does hold the address back, serve says so instead of calling sshd
absent."""

import os
import signal
import socket
import time

import pytest

import sshd_fixture
from serve_window import WAIT, Window, code_payload, key_digest, wait_for, without_strict_modes_warning

BUILDS, WHY = sshd_fixture.openssh_builds(["10.2p1"])
pytestmark = pytest.mark.skipif(not BUILDS, reason=WHY)
WINDOWS = 10
def pinned_digest(code):
    """The host-key digest a pairing code carries (its last 32 bytes)."""
    return code_payload(code)[-32:]


@pytest.fixture
def server(tmp_path):
    # sshd's default penalties, as a host runs them.
    sshd = sshd_fixture.start_sshd(tmp_path, build=BUILDS[0])
    yield sshd
    sshd.stop()


def code_or_exit(w):
    """The code once it is written, or None when serve ended without one."""
    shown = wait_for(lambda: w.code_path.exists() and w.code_path.read_text().strip() or w.proc.poll() is not None,
                     "the code or the end of serve")
    return shown if isinstance(shown, str) else None


def one_window(ostlink_bin, tmp_path, sshd, i):
    """One window without --ssh-fingerprint, cancelled once its code shows."""
    workdir = tmp_path / f"window{i}"
    workdir.mkdir()
    w = Window(ostlink_bin, workdir, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    try:
        w.popen()
        code = code_or_exit(w)
        if code is None:
            return None, without_strict_modes_warning(w.stderr())
        os.kill(w.pid, signal.SIGINT)
        assert w.wait_exit() == 0, w.stderr()
        return code, without_strict_modes_warning(w.stderr())
    finally:
        w.stop()


def test_windows_in_a_row_cost_sshd_nothing(ostlink_bin, tmp_path, server):
    host_key = server.host_key_pub("ed25519").read_text()
    # The fixture's own probe of the port earns one: counted before we start.
    wait_for(lambda: "srclimit_penalise" in server.log(), "the penalty of the fixture's probe")
    before = len(server.log())
    for i in range(WINDOWS):
        code, err = one_window(ostlink_bin, tmp_path, server, i)
        assert code is not None, f"window {i + 1} of {WINDOWS}: {err}"
        assert err == "", err
        assert pinned_digest(code) == key_digest(host_key)
    # Not one connection earned a penalty, deferred or not; each check logged
    # in with its temporary key and opened no channel.
    log = server.log()[before:]
    assert "penalty" not in log, log[-3000:]
    assert log.count("Accepted publickey for") == WINDOWS
    assert "session_new" not in log and "server_input_channel_open" not in log
    assert server.authorized_keys.read_text() == ""


def hold_back(sshd):
    """Earns 127.0.0.1 a penalty with connections that hang up at once, until
    sshd refuses the address."""
    for _ in range(60):
        with socket.create_connection((sshd.host, sshd.port), timeout=WAIT) as s:
            greeting = s.recv(64)
        if greeting.startswith(b"Not allowed at this time"):
            return
        time.sleep(0.05)
    raise AssertionError("sshd never held the address back:\n" + sshd.log()[-3000:])


def test_held_back_address_is_told_as_the_penalties(ostlink_bin, tmp_path, server):
    hold_back(server)
    code, err = one_window(ostlink_bin, tmp_path, server, 0)
    assert code is None
    assert err == (
        f"error: sshd at 127.0.0.1:{server.port} is refusing connections from this address for a while (it "
        'answered "Not allowed at this time": its PerSourcePenalties, on by default since OpenSSH 9.8, hold back an '
        "address after connections that did not log in); wait about 20 seconds with sshd's default penalties "
        "(longer after failed logins, at most the penalties' max, 10 minutes by default) and try again, or exempt "
        "the address with PerSourcePenaltyExemptList in sshd_config\n")
    assert server.authorized_keys.read_text() == ""
