# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""A phone chooses its own name and key comment. Through a real pairing on the
private sshd: what is recorded, how `list` shows it and what `remove NAME`
takes out, for names and comments made to pass for something else."""

import re
import subprocess

import pytest

from serve_window import WAIT, Phone, Window, env_without_user, fingerprint
from sshd_fixture import current_user

LAPTOP_COMMENT = "user@laptop"


def laptop_key(directory):
    path = directory / "laptop"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", LAPTOP_COMMENT, "-f", str(path)],
                   check=True, stdin=subprocess.DEVNULL, timeout=60)
    return path.with_suffix(".pub").read_text().strip()


def ostlink(ostlink_bin, *args):
    return subprocess.run([str(ostlink_bin), *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env_without_user(), timeout=WAIT)


def login(sshd, private_key):
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-i", str(private_key), "-o", "IdentitiesOnly=yes",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no", "-o", "BatchMode=yes",
         "-o", "ConnectTimeout=10", "-p", str(sshd.port), f"{current_user()}@{sshd.host}", "echo in"],
        stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=WAIT).returncode


FINGERPRINT = "a key fingerprint"
MARK = "a key comment or a mark of ostlink list"

# (name the phone sends, its key comment) -> what is recorded: the escaped
# name and the comment as written; or the refusal's reason. "{laptop}" is the
# laptop key's fingerprint.
CASES = [
    pytest.param("{laptop}", "phone@test", FINGERPRINT, None, id="another key's fingerprint"),
    pytest.param("sha256:{laptop_tail}", "phone@test", FINGERPRINT, None, id="fingerprint in lower case"),
    pytest.param("[pairing credential, expired]", "phone@test", MARK, None, id="a mark of list"),
    pytest.param(f"({LAPTOP_COMMENT})", "phone@test", MARK, None, id="a hand-added key's comment"),
    pytest.param("Work phone ", "phone@test", "Work%20phone", "phone@test", id="trailing space"),
    pytest.param("Work\u00a0phone", "phone@test", "Work%20phone", "phone@test", id="no-break space"),
    pytest.param("Work\u200bphone", "phone@test", "Workphone", "phone@test", id="zero-width space"),
    pytest.param("Work\u202e phone", "phone@test", "Work%20phone", "phone@test", id="bidi override"),
    pytest.param("Work\u2028phone", "phone@test", "Work%20phone", "phone@test", id="line separator"),
    pytest.param("Pixel", "me\u202e@phone\u2066x\u2069", "Pixel", "me@phonex", id="bidi in the comment"),
    pytest.param("Pixel", "me\u2028@phone\u2029ssh-ed25519 AAAA", "Pixel", "me @phone ssh-ed25519 AAAA",
                 id="line and paragraph separators in the comment"),
    pytest.param("Pixel", "ph\u200bone\u00a0 x", "Pixel", "phone x", id="zero-width and no-break space in the comment"),
]


@pytest.mark.parametrize("sent_name, comment, recorded, clean_comment", CASES)
def test_hostile_name_or_comment(paired, sshd, ostlink_bin, tmp_path, sent_name, comment, recorded, clean_comment):
    w, phone = paired
    laptop = laptop_key(tmp_path)
    w.authorized_keys.write_text(laptop + "\n")
    laptop_fp = fingerprint(laptop)
    name = sent_name.format(laptop=laptop_fp, laptop_tail=laptop_fp.removeprefix("SHA256:"))
    phone.public_line = " ".join(phone.public_line.split()[:2] + [comment])
    phone.public_path.write_text(phone.public_line + "\n")
    key_part = " ".join(phone.public_line.split()[:2])
    keys = ["--authorized-keys", str(w.authorized_keys)]

    w.popen()
    req = phone.request(w.code(), device_name=name)
    out, err = req.communicate(timeout=WAIT)
    if clean_comment is None:
        # Refused; the window stays open, and the same phone under a plain
        # name is still enrolled with the same code.
        assert req.returncode == 1
        # request says first which code the host should show, then the refusal.
        assert re.sub(r"\d{3}-\d{3}", "CODE", err) == (
            "The host should show the code CODE.\n"
            f"error: enrollment refused (invalid_request): device name reads like {recorded}\n")
        again = phone.request(w.code(), device_name="Plain phone")
        assert again.wait(timeout=WAIT) == 0
        assert w.wait_exit() == 0
        assert f"Refused a device named \"{name}\": the name reads like {recorded}.\n" in \
            w.stdout_path.read_text()
        lines = w.authorized_keys.read_text().splitlines()
        assert lines[0] == laptop
        assert re.fullmatch(re.escape(key_part) + r" phone@test ostlink:v1,date=[0-9T:Z-]{20},name=Plain%20phone",
                            lines[1]), lines
        assert len(lines) == 2
        return

    assert req.returncode == 0 and re.fullmatch(r"The host should show the code \d{3}-\d{3}\.\n", err), err
    assert w.wait_exit() == 0
    lines = w.authorized_keys.read_text().splitlines()
    assert lines[0] == laptop and len(lines) == 2, lines
    assert re.fullmatch(re.escape(f"{key_part} {clean_comment}") + r" ostlink:v1,date=[0-9T:Z-]{20},name="
                        + re.escape(recorded), lines[1]), lines[1]
    # sshd still takes the cleaned line.
    assert login(sshd, phone.public_path.with_suffix("")) == 0

    listed = ostlink(ostlink_bin, "list", *keys)
    assert listed.returncode == 0, listed.stderr
    shown = listed.stdout.decode()
    assert f'"{recorded.replace("%20", " ")}"' in shown, shown
    assert "same name as" not in shown

    # The name as the phone sent it selects the device and nothing else.
    removed = ostlink(ostlink_bin, "remove", "--yes", name, *keys)
    assert removed.returncode == 0, removed.stderr
    assert removed.stdout.decode().endswith(f"Removed 1 line from {w.authorized_keys}.\n")
    assert w.authorized_keys.read_text() == laptop + "\n"


# Names a terminal shows as "Work phone": default-ignorable code points and
# letters drawn blank. Through real pairings each is one name with the plain
# one, flagged as such, and removing that name takes them all.
INVISIBLE_VARIANTS = [
    "Work phone",
    "Work\ufe0f phone",        # variation selector
    "Work \u034fphone",        # combining grapheme joiner
    "Work\u115fphone",         # Hangul choseong filler
    "Work\u3164phone",         # Hangul filler
    "Work\u17b4phone",         # Khmer inherent vowel
    "Work\u2800phone",         # Braille blank
]


def test_invisibly_different_names_are_one_name(sshd, ostlink_bin, tmp_path):
    keys = ["--authorized-keys", str(sshd.authorized_keys)]
    phones = []
    for n, name in enumerate(INVISIBLE_VARIANTS):
        workdir = tmp_path / f"pairing{n}"
        workdir.mkdir()
        w = Window(ostlink_bin, workdir, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
        phone = Phone(ostlink_bin, workdir)
        try:
            w.popen()
            req = phone.request(w.code(), device_name=name)
            _, err = req.communicate(timeout=WAIT)
            assert req.returncode == 0, err
            assert w.wait_exit() == 0
        finally:
            phone.stop()
            w.stop()
        phones.append(phone)
    lines = sshd.authorized_keys.read_text().splitlines()
    assert len(lines) == len(INVISIBLE_VARIANTS)
    assert all(line.endswith(",name=Work%20phone") for line in lines), lines
    shown = ostlink(ostlink_bin, "list", *keys).stdout.decode()
    assert shown.count('"Work phone"') == len(INVISIBLE_VARIANTS), shown
    assert shown.count("same name as line") == len(INVISIBLE_VARIANTS), shown

    removed = ostlink(ostlink_bin, "remove", "--yes", "--all", "Work phone", *keys)
    assert removed.returncode == 0, removed.stderr
    assert sshd.authorized_keys.read_text() == ""
    for phone in phones:
        assert login(sshd, phone.public_path.with_suffix("")) != 0
