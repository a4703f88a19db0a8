# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""sshd judges the restricted line's expiry time in its own zone, which
containers and /etc/default/ssh set apart from the system's (TZ in sshd's
environment). Whatever that zone, the temporary key logs in while the window
is open and is refused once it is over, even when serve was killed and left
the line behind."""

import calendar
import os
import re
import subprocess
import time

import pytest

import sshd_fixture
from serve_window import WAIT, Window, expired_key_is_refused, seed_from_code

TTL = 4


def zone_in_summer_time():
    """A zone on daylight saving time now: Sydney in the southern summer,
    Berlin in the northern one."""
    saved = os.environ.get("TZ")
    try:
        for zone in ("Australia/Sydney", "Europe/Berlin"):
            os.environ["TZ"] = zone
            time.tzset()
            if time.localtime().tm_isdst:
                return zone
    finally:
        if saved is None:
            os.environ.pop("TZ", None)
        else:
            os.environ["TZ"] = saved
        time.tzset()
    raise AssertionError("no zone on daylight saving time")


def private_key(testkit_bin, directory, code):
    path = directory / "temporary_key"
    r = subprocess.run([str(testkit_bin), "private-key", seed_from_code(code)], capture_output=True, text=True,
                       timeout=WAIT, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    path.write_text(r.stdout)
    os.chmod(path, 0o600)
    return path


@pytest.mark.parametrize("zone", ["Asia/Tokyo", "America/Los_Angeles", "summer"])
def test_key_lives_exactly_as_long_as_the_window(monkeypatch, ostlink_bin, testkit_bin, tmp_path, zone):
    if zone == "summer":
        zone = zone_in_summer_time()
    if not os.path.exists(f"/usr/share/zoneinfo/{zone}"):
        pytest.skip(f"no zone file for {zone}")
    monkeypatch.setenv("TZ", zone)
    server = sshd_fixture.start_sshd(tmp_path)
    monkeypatch.delenv("TZ")
    w = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
    try:
        w.popen(ttl=TTL)
        code = w.code()
        shown = time.time()  # the window was timed before the code was written
        line = w.restricted_line()
        # OpenSSH 9.1 and later (the fixture's) read the UTC form.
        stamp = re.match(r'restrict,expiry-time="(\d{14})Z",command="', line).group(1)
        expiry = calendar.timegm(time.strptime(stamp, "%Y%m%d%H%M%S"))
        assert abs(expiry - (shown + TTL)) <= 2, stamp
        key = private_key(testkit_bin, tmp_path, code)

        expired_key_is_refused(w, server, key, line, expiry)
    finally:
        w.stop()
        server.stop()
