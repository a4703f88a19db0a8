# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`list` shows each key's last login and `remove --unused-for` takes the
unused devices, judged from sshd's own log of real logins on a private sshd
(OpenSSH 9.2 and, where built, 10.x), fed as a journal file or a text log."""

import base64
import json
import os
import pathlib
import re
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "serve"))

import sshd_fixture  # noqa: E402
from log_fixture import (OTHER_MACHINE, Entry, journal_remote, login, machine_id, utc, write_journal,  # noqa: E402
                         write_text_logs)
from serve_window import WAIT, Phone, Window, env_without_user, fingerprint  # noqa: E402
from sshd_fixture import current_user  # noqa: E402

import subprocess  # noqa: E402

needs_journal_remote = pytest.mark.skipif(journal_remote() is None,
                                          reason="systemd-journal-remote is not installed (Debian's package of "
                                                 "that name); it makes the journal files")


def ostlink(ostlink_bin, *args, **more_env):
    env = env_without_user()
    env["TZ"] = "UTC"
    env.update(more_env)
    return subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          env=env, timeout=WAIT)


def new_key(directory, name):
    path = directory / name
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", f"{name}@test", "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=WAIT)
    return path


def enrolled_line(key, name, days_ago):
    date = utc(days_ago).strftime("%Y-%m-%dT%H:%M:%SZ")
    return f"{key.with_suffix('.pub').read_text().strip()} ostlink:v1,date={date},name={name}"


def last_used(listing, device):
    """The "last used" note under the row of `device`."""
    lines = listing.splitlines()
    at = next(i for i, l in enumerate(lines) if l.strip().startswith(f'"{device}"'))
    note = lines[at + 1].strip()
    assert note.startswith("last used: "), listing
    return note.removeprefix("last used: ")


def listed(ostlink_bin, keys, source):
    table = ostlink(ostlink_bin, "list", "--authorized-keys", str(keys), "--log-source", str(source))
    assert table.returncode == 0, table.stderr
    as_json = ostlink(ostlink_bin, "list", "--json", "--authorized-keys", str(keys), "--log-source", str(source))
    assert as_json.returncode == 0, as_json.stderr
    return table.stdout, {e["device"]: e for e in json.loads(as_json.stdout)}


def pair(ostlink_bin, tmp_path, sshd, device):
    work = tmp_path / device
    work.mkdir()
    w = Window(ostlink_bin, work, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, work, name="key")
    try:
        w.popen()
        req = phone.request(w.code(), device_name=device)
        assert w.wait_exit() == 0, w.stderr()
        assert req.wait(timeout=WAIT) == 0
    finally:
        phone.stop()
        w.stop()
    return phone.public_path.with_suffix("")


def backdate(path, days_ago):
    """Enrolments made `days_ago`: the record's date is all that tells it."""
    date = utc(days_ago).strftime("%Y-%m-%dT%H:%M:%SZ")
    path.write_text(re.sub(r"date=[0-9TZ:-]+", f"date={date}", path.read_text()))


def no_journal_on(platform):
    if platform == "macos":
        pytest.skip("macOS keeps its log in the unified log, not in a systemd journal")


# The whole road: two devices paired on the private sshd a month ago, one
# logs in; list says so from the journal, remove --unused-for takes the other
# one only, and a real login afterwards shows which went.
@needs_journal_remote
def test_pairing_login_list_and_remove_unused(ostlink_bin, tmp_path, sshd, platform):
    no_journal_on(platform)
    phone = pair(ostlink_bin, tmp_path, sshd, "Phone")
    tablet = pair(ostlink_bin, tmp_path, sshd, "Tablet")
    backdate(sshd.authorized_keys, 30)
    code, lines = login(sshd, phone)
    assert code == 0 and any(l.startswith("Accepted publickey") for l in lines), lines
    journal = tmp_path / "journal"
    journal.mkdir()
    write_journal(journal / "system.journal",
                  [Entry(utc(60), "Server listening on 0.0.0.0 port 22.", pid=1)] +
                  [Entry(utc(1 / 24), line, pid=900) for line in lines])

    table, rows = listed(ostlink_bin, sshd.authorized_keys, journal)
    assert last_used(table, "Phone") == "1 hour ago from 127.0.0.1"
    assert last_used(table, "Tablet") == "never"
    assert rows["Tablet"]["last_login"] is None
    phone_login = rows["Phone"]["last_login"]
    assert phone_login["address"] == "127.0.0.1"
    assert (phone_login["file"], phone_login["line"]) == (str(sshd.authorized_keys), rows["Phone"]["line"])
    assert rows["Phone"]["log"]["sources"][0]["kind"] == "journal"

    removed = ostlink(ostlink_bin, "remove", "--unused-for", "7d", "--yes", "--authorized-keys",
                      str(sshd.authorized_keys), "--log-source", str(journal))
    assert removed.returncode == 0, removed.stderr
    assert '"Tablet"' in removed.stdout and '"Phone"' not in removed.stdout, removed.stdout
    assert "last used: never" in removed.stdout
    assert removed.stdout.endswith(f"Removed 1 line from {sshd.authorized_keys}.\n")
    assert login(sshd, phone)[0] == 0
    assert login(sshd, tablet)[0] != 0


def releases():
    builds, why = sshd_fixture.openssh_builds(["10.2p1"])
    yield pytest.param(None, id="9.2")
    if builds:
        yield pytest.param(builds[0], id=builds[0].name)
    else:
        yield pytest.param(None, id="10.2p1", marks=pytest.mark.skip(reason=why))


def log_of_logins(sshd, phone, tablet, tag):
    """Entries for: a phone login from elsewhere ten days ago, lines naming
    the tablet for accounts whose names are a prefix or an extension of ours
    and for another host, and the phone's real login two days ago; what the
    newest login's line says; and the log's start sixty days ago."""
    code, older = login(sshd, phone)
    assert code == 0, older
    code, newer = login(sshd, phone, host="::1" if "::1" in sshd.listen else None)
    assert code == 0, newer
    accepted = next(l for l in newer if l.startswith("Accepted publickey"))
    user = current_user()
    tablet_fp = fingerprint(tablet.with_suffix(".pub").read_text().strip())
    phone_fp = fingerprint(phone.with_suffix(".pub").read_text().strip())
    as_tablet = accepted.replace(phone_fp, tablet_fp)
    start = [Entry(utc(60), "Server listening on 0.0.0.0 port 22.", pid=1, tag=tag)]
    before = [Entry(utc(10), l.replace("127.0.0.1", "203.0.113.7"), pid=700, tag=tag) for l in older]
    others = [Entry(utc(5), as_tablet.replace(f"for {user} ", f"for {user[:-1]} "), pid=701, tag=tag),
              Entry(utc(5), as_tablet.replace(f"for {user} ", f"for {user}x "), pid=702, tag=tag),
              Entry(utc(4), as_tablet, pid=703, tag=tag, machine=OTHER_MACHINE, host="relay")]
    last = [Entry(utc(2), l, pid=704, tag=tag) for l in newer]
    address = re.search(r" from (\S+) port (\d+) ", accepted)
    return [start + before, others, last], address.group(1), int(address.group(2))


# The wording of each release, in the journal and in text logs with their
# rotated and gzip files, both time stamp forms: the newest of two logins
# from two addresses counts, a key never used says "never", and neither an
# account whose name is a prefix of ours nor another host names our key.
@pytest.mark.parametrize("build", releases())
def test_each_release_logs_what_list_shows(ostlink_bin, tmp_path, build, platform):
    server = sshd_fixture.start_sshd(tmp_path, listen=("127.0.0.1", "::1"), build=build)
    try:
        phone = new_key(tmp_path, "phone")
        tablet = new_key(tmp_path, "tablet")
        server.authorized_keys.write_text(enrolled_line(phone, "Phone", 30) + "\n" +
                                          enrolled_line(tablet, "Tablet", 30) + "\n")
        tag = "sshd" if build is None or build.release < (10, 0) else "sshd-session"
        parts, address, port = log_of_logins(server, phone, tablet, tag)
    finally:
        server.stop()
    sources = []
    if journal_remote() and machine_id() and platform == "linux":  # macOS keeps no journal: text logs only
        sources.append(write_journal(tmp_path / "one.journal", [e for part in parts for e in part]))
        # A folder of files as journald rotates them: each read on its own.
        rotated = tmp_path / "rotated"
        (rotated / "machine").mkdir(parents=True)
        write_journal(rotated / "machine" / "system@1.journal", parts[0])
        write_journal(rotated / "machine" / "system@2.journal", parts[1])
        write_journal(rotated / "machine" / "system.journal", parts[2])
        sources.append(rotated)
    for form in ("classic", "rfc3339"):
        (tmp_path / form).mkdir()
        sources.append(write_text_logs(tmp_path / form / "auth.log", list(reversed(parts)), form))
    for source in sources:
        table, rows = listed(ostlink_bin, server.authorized_keys, source)
        assert last_used(table, "Phone") == f"2 days ago from {address}", (source, table)
        assert last_used(table, "Tablet") == "never", (source, table)
        got = rows["Phone"]["last_login"]
        assert (got["address"], got["port"], got["file"], got["line"]) == (
            address, port, str(server.authorized_keys), 1), source
        assert rows["Tablet"]["last_login"] is None, source


FORGED = [
    # (why, SYSLOG_IDENTIFIER, _COMM, _UID, another machine, counts)
    ("sshd itself", "sshd", "sshd", 0, False, True),
    ("OpenSSH 10's sshd-session", "sshd-session", "sshd-session", 0, False, True),
    ("a user's logger -t sshd", "sshd", "logger", 1000, False, False),
    ("a user's logger -t sshd-session", "sshd-session", "logger", 1000, False, False),
    ("a user's program that names itself sshd", "sshd", "sshd", 1000, False, False),
    ("a user running sshd's own binary", "sshd", "sshd", 65534, False, False),
    ("another machine's sshd, forwarded here", "sshd", "sshd", 0, True, False),
    ("root, who may write anything anyway", "sshd", "logger", 0, False, True),
]


# Anyone may log under the name sshd; in the journal only what journald
# itself says of the writer (its _UID and _COMM, which no client sets) makes
# a key look used.
@needs_journal_remote
@pytest.mark.skipif(machine_id() is None, reason="this machine has no /etc/machine-id to tell machines apart")
def test_forged_journal_entries_never_make_a_key_look_used(ostlink_bin, tmp_path, sshd, platform):
    no_journal_on(platform)
    phone = new_key(tmp_path, "phone")
    sshd.authorized_keys.write_text(enrolled_line(phone, "Phone", 30) + "\n")
    code, lines = login(sshd, phone)
    accepted = next(l for l in lines if l.startswith("Accepted publickey"))
    assert code == 0
    for n, (why, tag, comm, uid, foreign, counts) in enumerate(FORGED):
        entries = [Entry(utc(60), "Server listening on 0.0.0.0 port 22.", pid=1),
                   Entry(utc(1), accepted.replace("127.0.0.1", "198.51.100.66"), pid=4242, tag=tag, comm=comm,
                         uid=uid, machine=OTHER_MACHINE if foreign else None)]
        journal = write_journal(tmp_path / f"forged{n}.journal", entries)
        _, rows = listed(ostlink_bin, sshd.authorized_keys, journal)
        got = rows["Phone"]["last_login"]
        assert (got is not None) == counts, why


# Inside an SSH session, removing the unused keys must not take the last key
# to log in with, unless --force; and a key whose use the log cannot tell
# (enrolled before the log's start, asked about a span longer than the log)
# is left, and said so.
def test_unused_for_keeps_the_lock_out_guard_and_what_cannot_be_told(ostlink_bin, tmp_path):
    keys = tmp_path / "authorized_keys"
    phone, old = new_key(tmp_path, "phone"), new_key(tmp_path, "old")
    keys.write_text(enrolled_line(phone, "Phone", 30) + "\n" + enrolled_line(old, "Old", 400) + "\n")
    before = keys.read_text()
    log = write_text_logs(tmp_path / "auth.log", [[Entry(utc(60), "Server listening on 0.0.0.0 port 22.")]],
                          "rfc3339")
    args = ["remove", "--yes", "--authorized-keys", str(keys), "--log-source", str(log)]

    longer = ostlink(ostlink_bin, *args, "--unused-for", "90d")
    assert longer.returncode == 0, longer.stderr
    log_start = utc(60).strftime("%Y-%m-%d %H:%M UTC")
    assert longer.stdout == (f"Skipped 1 device key whose use cannot be told: the log goes back only to {log_start}, "
                             f"not 90 days.\nNo device key in {keys} has gone unused for 90 days; nothing removed.\n")

    session = {"SSH_CONNECTION": "127.0.0.1 50000 127.0.0.1 22"}
    refused = ostlink(ostlink_bin, *args, "--unused-for", "1w", **session)
    assert (refused.returncode, refused.stderr) == (
        1, "error: inside an SSH session, this would leave no key to log in with; add --force to remove it anyway\n")
    assert keys.read_text() == before
    forced = ostlink(ostlink_bin, *args, "--unused-for", "1w", "--force", **session)
    assert forced.returncode == 0, forced.stderr
    assert last_used(forced.stdout, "Phone") == "never"
    assert last_used(forced.stdout, "Old") == f"not since {utc(60):%Y-%m-%d} (log start)"
    assert forced.stdout.endswith(f"Removed 2 lines from {keys}.\n")
    assert keys.read_text() == ""


# Asking for no log and for a log at once, or for a log where none is read,
# is a slip, not a choice to guess.
def test_a_log_source_where_none_is_read_is_refused(ostlink_bin, tmp_path):
    keys = tmp_path / "authorized_keys"
    keys.write_text("")
    log = ["--log-source", str(tmp_path / "auth.log"), "--authorized-keys", str(keys)]
    for args, said in [(["list", "--no-log"], "--no-log cannot be used with --log-source"),
                       (["remove", "--yes", "SHA256:x"], "--log-source is read only with --unused-for")]:
        r = ostlink(ostlink_bin, *args, *log)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", f"error: {said}\n"), args


# A file of more keys than are asked about one by one: the log is asked for
# every key of the account, and each row still gets its own last use.
def test_a_file_of_many_keys_still_shows_each_last_use(ostlink_bin, tmp_path):
    keys = tmp_path / "authorized_keys"
    phone, tablet = new_key(tmp_path, "phone"), new_key(tmp_path, "tablet")
    many = "".join("ssh-ed25519 " + base64.b64encode(b"\0\0\0\x0bssh-ed25519\0\0\0\x20" + os.urandom(32)).decode()
                   + f" filler{i}\n" for i in range(4200))
    keys.write_text(many + enrolled_line(phone, "Phone", 30) + "\n" + enrolled_line(tablet, "Tablet", 30) + "\n")
    user = current_user()
    log = write_text_logs(tmp_path / "auth.log", [[
        Entry(utc(40), "Server listening on 0.0.0.0 port 22."),
        Entry(utc(2), f"Accepted publickey for {user} from 198.51.100.7 port 50000 ssh2: ED25519 "
                      f"{fingerprint(phone.with_suffix('.pub').read_text())}"),
    ]], "rfc3339")
    table, by_device = listed(ostlink_bin, keys, log)
    assert last_used(table, "Phone") == "2 days ago from 198.51.100.7"
    assert last_used(table, "Tablet") == "never"
    assert by_device["Phone"]["last_login"]["address"] == "198.51.100.7"
