# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Enrolment with limits, judged by real logins on a private sshd: a key
enrolled with --valid-for logs in until its end and never after (also when
serve was killed right after the approval, and on every OpenSSH release of
OPENSSH_SOURCES, each reading its own expiry-time form); --from lets in one
loopback address and not the other; --restrict gives a terminal and refuses
port forwarding. A --from that could never let anyone in is refused before
any window opens."""

import calendar
import json
import os
import re
import signal
import socket
import subprocess
import time

import pytest

import sshd_fixture
from serve_window import WAIT, Phone, Window, fingerprint, wait_for
from sshd_fixture import current_user, start_sshd

SPAN = 8  # seconds of --valid-for: time enough for a login, short enough to wait out


def login(server, key, command="echo in", host=None, extra=()):
    """One login with `key`; (exit status, stdout, stderr)."""
    r = subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", *extra,
         "-p", str(server.port), f"{current_user()}@{host or server.host}", command],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT)
    return r.returncode, r.stdout, r.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_or_none(port):
    try:
        return socket.create_connection(("127.0.0.1", port), timeout=1)
    except OSError:
        return None


def private_key(phone):
    return phone.public_path.with_suffix("")


def device_line(window):
    lines = [l for l in window.authorized_keys.read_text().splitlines() if "ostlink:v1," in l]
    assert len(lines) == 1, lines
    return lines[0]


def enrol(window, phone, *limits, kill_after_approval=False):
    """A whole pairing with --yes and `limits`; returns serve's standard output."""
    window.popen(*limits)
    request = phone.request(window.code())
    stdout = wait_for(lambda: "Added key to" in (text := window.stdout_path.read_text(errors="replace")) and text,
                      "the approval")
    if kill_after_approval:
        os.kill(window.pid, signal.SIGKILL)
        window.proc.wait(timeout=WAIT)
    else:
        assert window.wait_exit() == 0, window.stderr()
    request.communicate(timeout=WAIT)
    return stdout


def expiry_of(line):
    return re.search(r'expiry-time="([^"]*)"', line).group(1)


def wait_until_past(unix_seconds):
    # sshd refuses once its clock is past the expiry second.
    while time.time() < unix_seconds + 1.2:
        time.sleep(0.1)


@pytest.fixture
def pairing(ostlink_bin, tmp_path, sshd):
    window = Window(ostlink_bin, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, tmp_path)
    yield window, phone
    phone.stop()
    window.stop()


@pytest.mark.parametrize("killed", [False, True], ids=["serve-ended", "serve-killed"])
def test_valid_for_ends_the_key_in_sshd(pairing, sshd, killed):
    window, phone = pairing
    started = time.time()
    out = enrol(window, phone, "--valid-for", f"{SPAN}s", kill_after_approval=killed)
    line = device_line(window)
    # OpenSSH 9.2 reads the UTC form.
    assert re.fullmatch(r'expiry-time="\d{14}Z" ', line[:line.index("ssh-ed25519")]), line
    end = calendar.timegm(time.strptime(expiry_of(line), "%Y%m%d%H%M%SZ"))
    assert started + SPAN - 1 <= end <= time.time() + SPAN + 1
    assert f"; limits: for {SPAN} seconds, until " in out
    assert login(sshd, private_key(phone))[:2] == (0, "in\n")
    wait_until_past(end)
    status, _, err = login(sshd, private_key(phone))
    assert status == 255 and "Permission denied" in err
    assert "expired" in sshd.log()


def release_id(build):
    return build.name


BUILDS, NO_BUILDS = sshd_fixture.openssh_builds()


@pytest.mark.skipif(not BUILDS, reason=NO_BUILDS)
@pytest.mark.parametrize("build", BUILDS, ids=release_id)
def test_valid_for_in_the_form_each_release_reads(ostlink_bin, tmp_path, build):
    server = start_sshd(tmp_path, build=build)
    window = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
    phone = Phone(ostlink_bin, tmp_path)
    try:
        enrol(window, phone, "--valid-for", f"{SPAN}s")
        expiry = expiry_of(device_line(window))
        utc = build.release >= (9, 1)
        assert re.fullmatch(r"\d{14}Z" if utc else r"\d{14}", expiry), (build, expiry)
        assert login(server, private_key(phone))[:2] == (0, "in\n"), server.log()
        if not utc and time.daylight:
            # A plain local time may be read an hour late during summer time.
            return
        fields = time.strptime(expiry.rstrip("Z"), "%Y%m%d%H%M%S")
        wait_until_past(calendar.timegm(fields) if utc else time.mktime(fields))
        assert login(server, private_key(phone))[0] == 255, server.log()
    finally:
        phone.stop()
        window.stop()
        server.stop()


def test_from_lets_in_one_loopback_and_not_the_other(ostlink_bin, tmp_path):
    server = start_sshd(tmp_path, listen=("127.0.0.1", "::1"))
    try:
        if "::1" not in server.listen:
            pytest.skip("this machine has no IPv6 loopback")
        window = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
        phone = Phone(ostlink_bin, tmp_path)
        try:
            out = enrol(window, phone, "--from", "!127.0.0.1,*")
            assert 'from="!127.0.0.1,*" ssh-ed25519 ' in device_line(window)
            assert "; limits: only from !127.0.0.1,*\n" in out
            # The phone asked from the address the list keeps out, and was told so.
            assert ("warning: the device asks from 127.0.0.1, which --from keeps out: its key will not log in "
                    "from there\n") in window.stderr()
            assert login(server, private_key(phone), host="::1")[:2] == (0, "in\n")
            status, _, err = login(server, private_key(phone), host="127.0.0.1")
            assert status == 255 and "Permission denied" in err
        finally:
            phone.stop()
            window.stop()
    finally:
        server.stop()


def test_restrict_gives_a_terminal_and_refuses_forwarding(pairing, sshd, ostlink_bin):
    window, phone = pairing
    out = enrol(window, phone, "--restrict")
    assert device_line(window).startswith("restrict,pty ssh-ed25519 ")
    assert "; limits: terminal only\n" in out
    key = private_key(phone)
    status, stdout, _ = login(sshd, key, "tty", extra=("-tt",))
    assert status == 0 and stdout.startswith("/dev/pts/"), stdout
    # -L to sshd's own port: the client listens, but sshd refuses the
    # channel, so what connects there never hears an SSH banner.
    local = free_port()
    forward = subprocess.Popen(
        ["ssh", "-F", "/dev/null", "-i", str(key), "-o", "IdentitiesOnly=yes", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes", "-N", "-L", f"127.0.0.1:{local}:127.0.0.1:{sshd.port}",
         "-p", str(sshd.port), f"{current_user()}@{sshd.host}"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        conn = wait_for(lambda: connect_or_none(local), "the forwarded port")
        with conn:
            conn.settimeout(WAIT)
            assert conn.recv(64) == b""
        wait_for(lambda: "refused local port forward" in sshd.log(), "sshd's refusal in its log")
    finally:
        forward.kill()
        forward.communicate(timeout=WAIT)
    # list says so, in the table and for scripts.
    listed = subprocess.run([str(ostlink_bin), "list", "--authorized-keys", str(sshd.authorized_keys), "--json"],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=WAIT, check=True)
    row = next(r for r in json.loads(listed.stdout) if r["fingerprint"] == fingerprint(phone.public_line))
    assert row["limits"] == {"expires": None, "from": None, "terminal_only": True}


# A duration in any other form is a usage error naming the accepted forms.
@pytest.mark.parametrize("text", ["7", "1h30m", "366d", "soon"])
def test_valid_for_in_another_form_is_a_usage_error(ostlink_bin, text):
    r = subprocess.run([str(ostlink_bin), "serve", "--valid-for", text], capture_output=True, text=True,
                       stdin=subprocess.DEVNULL, timeout=WAIT)
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith(f"error: invalid value '{text}' for '--valid-for <DURATION>': ")
    assert "; give a number and a unit, s, m, h, d or w (30m, 12h, 7d), at most 365d\n" in r.stderr


def test_from_that_lets_no_one_in_is_refused_before_the_window(window):
    before = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX me\n"
    window.authorized_keys.write_text(before)
    for patterns, reason in [("phone.example.com", "UseDNS no"), ("10.0.0.1/8", "not a network"),
                             ("!10.0.0.0/8", "lets no one in")]:
        proc = window.popen("--from", patterns)
        assert proc.wait(timeout=WAIT) == 1
        err = window.stderr()
        assert err.startswith(f"error: --from {patterns}: ") and reason in err, err
        assert not window.code_path.exists()
        assert window.authorized_keys.read_text() == before
    window.assert_nothing_left()


# At the terminal: the limits are said before the question, in the result
# line, on the row of list; a second pairing of the same key keeps the line
# there and says its limits were not applied.
def test_limits_are_shown_approved_and_kept(pairing, sshd, ostlink_bin, tmp_path):
    window, phone = pairing
    child = window.spawn_tty("--valid-for", "7d", "--from", "127.0.0.0/8", "--restrict", dimensions=(40, 120))
    request = phone.request(window.code())
    until = r"until \d{4}-\d\d-\d\d \d\d:\d\d UTC"
    limits = rf"for 7 days, {until}; only from 127\.0\.0\.0/8; terminal only"
    child.expect(rf"wants SSH access as {re.escape(current_user())}\r\nLimits: {limits}\r\n"
                 r"Check that the phone shows the code \d{3}-\d{3}\.\r\nApprove\? \[y/N\] ")
    shown = re.search(until, child.after).group(0)
    child.sendline("y")
    child.expect(rf"Added key to {re.escape(str(sshd.authorized_keys))}; limits: {limits}\r\n")
    assert shown in child.after
    assert window.wait_exit() == 0
    request.communicate(timeout=WAIT)
    line = device_line(window)
    assert re.match(r'restrict,pty,expiry-time="\d{12}00Z",from="127\.0\.0\.0/8" ssh-ed25519 ', line), line
    assert login(sshd, private_key(phone))[:2] == (0, "in\n")
    listed = subprocess.run([str(ostlink_bin), "list", "--authorized-keys", str(sshd.authorized_keys)],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=WAIT, check=True)
    # The end was rounded up to its minute: a few seconds more than 7 days, or a few less by now.
    assert re.search(r"\n      expires in [67] days; from 127\.0\.0\.0/8; terminal only\n", listed.stdout), listed.stdout

    before = sshd.authorized_keys.read_text()
    again = Window(ostlink_bin, tmp_path / "again", authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    (tmp_path / "again").mkdir()
    try:
        child = again.spawn_tty("--valid-for", "1h", dimensions=(40, 120))
        request = phone.request(again.code())
        child.expect(r"Limits: for 1 hour, until [^\r]*\r\n")
        child.expect_exact("Approve? [y/N] ")
        child.sendline("y")
        child.expect(rf"Key already present in {re.escape(str(sshd.authorized_keys))} \(restricted there by from=\)"
                     r"\r\nIts line stays as it is: the limits \(for 1 hour, until [^)]*\) were not applied\.\r\n"
                     r"Pairing stopped\.\r\n")
        assert again.wait_exit() == 0
        request.communicate(timeout=WAIT)
        assert sshd.authorized_keys.read_text() == before
    finally:
        again.stop()


# A lapsed key counts as absent: pairing it again adds a fresh line, and
# remove --expired then takes out the lapsed one alone, as sshd judges them.
def test_lapsed_device_is_paired_again_and_its_old_line_removed(pairing, sshd, ostlink_bin, tmp_path):
    window, phone = pairing
    enrol(window, phone, "--valid-for", "3s")
    lapsed = device_line(window)
    wait_until_past(calendar.timegm(time.strptime(expiry_of(lapsed), "%Y%m%d%H%M%SZ")))
    assert login(sshd, private_key(phone))[0] == 255
    (tmp_path / "again").mkdir()
    again = Window(ostlink_bin, tmp_path / "again", authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    try:
        out = enrol(again, phone, "--valid-for", "1h")
        assert "Added key to" in out
    finally:
        again.stop()
    lines = [l for l in sshd.authorized_keys.read_text().splitlines() if "ostlink:v1," in l]
    assert lines[0] == lapsed and len(lines) == 2
    assert login(sshd, private_key(phone))[:2] == (0, "in\n")
    r = subprocess.run([str(ostlink_bin), "remove", "--expired", "--yes", "--authorized-keys", str(sshd.authorized_keys)],
                       capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    assert r.returncode == 0 and r.stdout.endswith(f"Removed 1 line from {sshd.authorized_keys}.\n"), r.stdout
    assert [l for l in sshd.authorized_keys.read_text().splitlines() if "ostlink:v1," in l] == lines[1:]
    assert login(sshd, private_key(phone))[:2] == (0, "in\n")


# An answer slower than the span would write a key sshd already refuses:
# the device is refused instead, nothing is written, and the window stays
# open for another try.
def test_span_over_before_the_answer_enrols_nothing(pairing, sshd):
    window, phone = pairing
    before = sshd.authorized_keys.read_text()
    child = window.spawn_tty("--valid-for", "1s", dimensions=(40, 120))
    request = phone.request(window.code())
    child.expect(r"Limits: for 1 second, until [^\r]*\r\n")
    child.expect_exact("Approve? [y/N] ")
    time.sleep(2.2)
    child.sendline("y")
    child.expect_exact("Not enrolled: the key's --valid-for span ended before the approval.\r\n")
    _, err = request.communicate(timeout=WAIT)
    assert request.returncode != 0
    assert "the key's valid-for span ended before the host user approved it" in err, err
    assert [l for l in sshd.authorized_keys.read_text().splitlines() if "ostlink:v1," in l] == []
    child.sendintr()
    child.expect_exact("Pairing cancelled.")
    assert window.wait_exit() == 0
    assert sshd.authorized_keys.read_text() == before
