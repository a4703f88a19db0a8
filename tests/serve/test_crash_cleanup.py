# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A pairing credential cannot outlive its window: sshd itself refuses the
temporary key after the deadline even when `serve` was killed with SIGKILL,
the next `serve` takes out what the dead run left, and two live windows on one
file leave each other alone."""

import calendar
import os
import re
import signal
import subprocess
import time

import pytest

import sshd_fixture
from serve_window import (WAIT, assert_enrolled, Phone, Window, seed_from_code, ssh_login, temporary_lines, wait_for,
                          without_strict_modes_warning)


def private_key(testkit_bin, directory, seed):
    path = directory / "temporary_key"
    r = subprocess.run([str(testkit_bin), "private-key", seed], capture_output=True, text=True, timeout=WAIT,
                       stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    path.write_text(r.stdout)
    os.chmod(path, 0o600)
    return path


def sshd_reads(stamp):
    """The latest instant sshd reads from an expiry time: timegm for the UTC
    form, else mktime with tm_isdst 0 or as mktime decides."""
    if stamp.endswith("Z"):
        return calendar.timegm(time.strptime(stamp[:-1], "%Y%m%d%H%M%S"))
    fields = time.strptime(stamp, "%Y%m%d%H%M%S")
    return max(time.mktime(fields[:8] + (0,)), time.mktime(fields[:8] + (-1,)))


def window(ostlink_bin, tmp_path, name, sshd):
    workdir = tmp_path / name
    workdir.mkdir()
    return Window(ostlink_bin, workdir, authorized_keys=sshd.authorized_keys, host_port=sshd.port)


@pytest.fixture
def windows(ostlink_bin, tmp_path, sshd):
    made = []

    def make(name):
        made.append(window(ostlink_bin, tmp_path, name, sshd))
        return made[-1]
    yield make
    for w in made:
        w.stop()


# kill -9 runs no clean-up: the line stays, but sshd refuses its key once the
# deadline is over. The shell's TZ, far from the system zone, must not move
# that deadline. The next serve then removes the line and the directory with
# a warning, and pairs as usual.
def test_killed_window_dies_by_itself_and_is_swept(sshd, windows, ostlink_bin, testkit_bin, tmp_path):
    dead = windows("dead")
    dead.env["TZ"] = "FAR-14"
    dead.popen(ttl=2)
    line = dead.restricted_line()
    stamp = re.match(r'restrict,expiry-time="(\d{14}Z?)",command="', line).group(1)
    socket_dir = os.path.dirname(dead.socket_path())
    key = private_key(testkit_bin, tmp_path, seed_from_code(dead.code()))
    os.kill(dead.pid, signal.SIGKILL)
    assert dead.wait_exit() == -signal.SIGKILL

    wait_for(lambda: time.time() >= sshd_reads(stamp) + 1.5, "the credential's expiry time", timeout=WAIT)
    status, _, err = ssh_login(sshd, key)
    assert status == 255 and "Permission denied" in err, err
    assert temporary_lines(sshd.authorized_keys) == [line]  # refused by its expiry, not by its absence
    assert "entry expired at" in sshd.log()
    assert os.path.isdir(socket_dir)

    nxt = windows("next")
    phone = Phone(ostlink_bin, tmp_path)
    try:
        nxt.popen()
        req = phone.request(nxt.code())
        assert nxt.wait_exit() == 0
        assert req.wait(timeout=WAIT) == 0
    finally:
        phone.stop()
    assert without_strict_modes_warning(nxt.stderr()) == (
        f"warning: removed an expired temporary pairing key from {sshd.authorized_keys}\n")
    assert not os.path.exists(socket_dir)
    assert_enrolled(sshd.authorized_keys.read_text(), phone.public_line)
    assert os.listdir(dead.tmpdir) == []


# A run killed inside its window is swept because its lock is free, before
# its expiry time.
def test_killed_window_is_swept_before_its_expiry(sshd, windows):
    dead = windows("dead")
    dead.popen(ttl=600)
    dead.restricted_line()
    socket_dir = os.path.dirname(dead.socket_path())
    os.kill(dead.pid, signal.SIGKILL)
    dead.wait_exit()

    nxt = windows("next")
    nxt.popen()
    nxt.code()
    assert len(temporary_lines(sshd.authorized_keys)) == 1
    assert not os.path.exists(socket_dir)
    os.kill(nxt.pid, signal.SIGINT)
    assert nxt.wait_exit() == 0
    assert without_strict_modes_warning(nxt.stderr()) == (f"warning: removed the temporary pairing key of an ended run from "
                            f"{sshd.authorized_keys}\n")
    assert sshd.authorized_keys.read_text() == ""


# Two windows of one account at once: the second one's sweep leaves the
# first one's line alone, and both phones are paired.
def test_two_live_windows_on_one_file(sshd, windows, ostlink_bin, tmp_path):
    first, second = windows("first"), windows("second")
    phones = [Phone(ostlink_bin, tmp_path, name=f"device{i}") for i in (1, 2)]
    try:
        first.popen()
        first.code()
        second.popen()
        second.code()
        assert len(temporary_lines(sshd.authorized_keys)) == 2
        requests = [phone.request(w.code()) for phone, w in zip(phones, (first, second))]
        assert [w.wait_exit() for w in (first, second)] == [0, 0]
        assert [r.wait(timeout=WAIT) for r in requests] == [0, 0]
    finally:
        for phone in phones:
            phone.stop()
    assert [without_strict_modes_warning(w.stderr()) for w in (first, second)] == ["", ""]
    lines = sorted(sshd.authorized_keys.read_text().splitlines(keepends=True))
    for line, p in zip(lines, sorted(phones, key=lambda p: p.public_line), strict=True):
        assert_enrolled(line, p.public_line)


def zone_in_daylight_saving():
    """A POSIX zone rule that is in daylight saving time right now (when the
    southern one is not, the northern one is)."""
    for zone in ("AEST-10AEDT,M10.1.0,M4.1.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"):
        os.environ["TZ"] = zone
        time.tzset()
        if time.localtime().tm_isdst:
            return zone
    raise AssertionError("no zone in daylight saving time")


# The expiry time as a real sshd reads it while its zone is on daylight
# saving time. The UTC form means what it says: a minute ago is refused, two
# minutes ahead accepted. The plain form (for servers before 9.1) must never
# be read early, whether sshd takes it as standard time or lets mktime pick:
# two minutes ahead is accepted, and it is over an hour after its time.
def test_expiry_time_as_sshd_reads_it_in_summer(monkeypatch, testkit_bin, tmp_path):
    monkeypatch.setenv("TZ", "UTC0")
    zone = zone_in_daylight_saving()
    monkeypatch.setenv("TZ", zone)
    server = sshd_fixture.start_sshd(tmp_path)
    try:
        key = tmp_path / "key"
        subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(key)], check=True,
                       stdin=subprocess.DEVNULL, timeout=WAIT)
        public = key.with_suffix(".pub").read_text().strip()
        for form, offset, accepted in (("utc", -60, False), ("utc", 120, True), ("plain", 120, True),
                                       ("plain", -3660, False)):
            stamp = subprocess.run([str(testkit_bin), "expiry-time", str(int(time.time()) + offset), form],
                                   capture_output=True, text=True, check=True, timeout=WAIT).stdout.strip()
            server.authorized_keys.write_text(f'restrict,expiry-time="{stamp}",command="echo ok" {public}\n')
            status, out, err = ssh_login(server, key)
            assert (status == 0 and out == "ok\n") == accepted, (form, offset, stamp, err)
    finally:
        server.stop()
        monkeypatch.undo()
        time.tzset()
