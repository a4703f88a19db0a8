# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The temporary line expires as meant on every OpenSSH release: the key logs
in while the window is open and is refused once it is over, even when serve
was killed and left the line behind. Releases from 9.1 read the UTC form, so
sshd's own zone does not matter to them; older ones read the plain form in
sshd's TZ, and where that differs from the system's zone serve finds it out
and refuses before the code, naming the cause."""

import calendar
import os
import re
import subprocess
import time

import pytest

import sshd_fixture
from serve_window import WAIT, Window, expired_key_is_refused, seed_from_code, without_strict_modes_warning

BUILDS, WHY = sshd_fixture.openssh_builds()
TTL = 3


def offset_now(zone=None):
    """The zone's offset from UTC now, in seconds; None: the system's."""
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    if zone:
        env["TZ"] = zone
    out = subprocess.run(["date", "+%z"], env=env, capture_output=True, text=True, check=True, timeout=WAIT).stdout
    sign = -1 if out.startswith("-") else 1
    return sign * (int(out[1:3]) * 3600 + int(out[3:5]) * 60)


def differing_zone(direction):
    """A zone behind (west of) or ahead of the system's right now."""
    system = offset_now()
    candidates = {"behind": ("America/Los_Angeles", "Pacific/Honolulu"),
                  "ahead": ("Asia/Tokyo", "Pacific/Kiritimati")}[direction]
    for zone in candidates:
        if not os.path.exists(f"/usr/share/zoneinfo/{zone}"):
            continue
        offset = offset_now(zone)
        if (offset < system) if direction == "behind" else (offset > system):
            return zone
    pytest.skip(f"no zone file for a zone {direction} of the system's")


def cases():
    for build in BUILDS:
        utc = build.release >= (9, 1)
        for zone in ("system", "behind") if utc else ("system", "behind", "ahead"):
            yield pytest.param(build, zone, id=f"{build.name}-{zone}")


def sshd_env(zone):
    env = {k: v for k, v in os.environ.items() if k != "TZ"}
    if zone != "system":
        env["TZ"] = differing_zone(zone)
    return env


def private_key(testkit_bin, directory, code):
    path = directory / "temporary_key"
    r = subprocess.run([str(testkit_bin), "private-key", seed_from_code(code)], capture_output=True, text=True,
                       timeout=WAIT, stdin=subprocess.DEVNULL)
    assert r.returncode == 0, r.stderr
    path.write_text(r.stdout)
    os.chmod(path, 0o600)
    return path


def deadline_of(line):
    """The instant the line's expiry-time names, read as serve meant it (the
    plain form in the system zone)."""
    stamp = re.match(r'restrict,expiry-time="(\d{14})(Z?)",command="', line)
    fields = time.strptime(stamp.group(1), "%Y%m%d%H%M%S")
    if stamp.group(2):
        return calendar.timegm(fields)
    saved = os.environ.pop("TZ", None)
    time.tzset()
    try:
        return time.mktime(fields)
    finally:
        if saved is not None:
            os.environ["TZ"] = saved
        time.tzset()


@pytest.mark.skipif(not BUILDS, reason=WHY)
@pytest.mark.parametrize("build, zone", cases())
def test_temporary_key_lives_as_long_as_the_window(ostlink_bin, testkit_bin, tmp_path, build, zone):
    config = ["PerSourcePenalties no"] if build.release >= (9, 8) else []
    server = sshd_fixture.start_sshd(tmp_path, build=build, config=config, env=sshd_env(zone))
    w = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
    try:
        w.popen(ttl=TTL)
        if build.release < (9, 1) and zone != "system":
            # The plain form cannot hold in sshd's zone: no code, and the cause.
            assert w.wait_exit() == 1
            err = without_strict_modes_warning(w.stderr())
            ahead = "ahead of" if zone == "ahead" else "behind"
            assert re.fullmatch(
                rf'error: sshd at 127\.0\.0\.1:{server.port} \(OpenSSH {build.release[0]}\.{build.release[1]}\) '
                rf'reads expiry-time="\d{{14}}" in a time zone {ahead} this system\'s \([^)]*\), so .*; start sshd '
                r"without a TZ of its own .*, or use OpenSSH 9\.1 or later, which reads the UTC form\n", err), err
            assert not w.code_path.exists()
            w.assert_nothing_left()
            return
        code = w.code()
        shown = time.time()
        line = w.restricted_line()
        expiry = deadline_of(line)
        assert abs(expiry - (shown + TTL)) <= 2, line
        assert line.startswith('restrict,expiry-time="') and ('Z"' in line) == (build.release >= (9, 1)), line
        key = private_key(testkit_bin, tmp_path, code)

        expired_key_is_refused(w, server, key, line, expiry)
        # The check's throw-away lines went again.
        assert server.authorized_keys.read_text() == line + "\n"
    finally:
        w.stop()
        server.stop()


# A key refused for another reason than the zone: the throw-away line two
# days ahead is refused too, so the refusal names sshd's settings as on any
# release, and neither throw-away line stays.
@pytest.mark.skipif(not BUILDS, reason=WHY)
@pytest.mark.parametrize("build", [b for b in BUILDS if b.release < (9, 1)], ids=lambda b: b.name)
def test_refusal_for_another_reason_is_not_blamed_on_the_zone(ostlink_bin, tmp_path, build):
    server = sshd_fixture.start_sshd(tmp_path, build=build, config=["AllowUsers ostlink-nobody"],
                                     env=sshd_env("system"))
    w = Window(ostlink_bin, tmp_path, authorized_keys=server.authorized_keys, host_port=server.port)
    try:
        w.popen(ttl=TTL)
        assert w.wait_exit() == 1
        err = without_strict_modes_warning(w.stderr())
        assert err.startswith(f"error: sshd at 127.0.0.1:{server.port} does not accept the pairing key for "), err
        assert "not allowed because not listed in AllowUsers" in server.log()
        assert server.authorized_keys.read_text() == ""
        w.assert_nothing_left()
    finally:
        w.stop()
        server.stop()
