# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The moment of approval at a real terminal: what the host user is shown
about who asks (the name in a form no name can imitate, where the request came
from, another device in the same window), and a signal at the prompt that
answers no at once, for `serve` and for `remove`."""

import json
import os
import re
import signal
import socket
import subprocess

import pexpect
import pytest

from sshd_fixture import current_user
from serve_window import WAIT, Phone, approval_pattern, env_without_user, fingerprint, verification_code, wait_for

TAIL = " (from 192.168.1.23 port 50122) wants SSH access as "
REFUSED = b'{"approved":false,"code":"rejected","message":"the host user rejected enrollment"}\n'


def header(source):
    return f"ostlink-relay/1 from {source}\n".encode()


def ask(path, public_line, name, head=header("192.168.1.23 50122")):
    """One request on the window's socket as the relay sends it; the open
    socket, whose answer the caller reads."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    s.sendall(head + json.dumps({"device_name": name, "public_key": public_line}).encode() + b"\n")
    s.shutdown(socket.SHUT_WR)
    return s


def answer_of(s):
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data


@pytest.fixture
def phone(ostlink_bin, tmp_path):
    p = Phone(ostlink_bin, tmp_path)
    yield p
    p.stop()


# The name is one quoted line: quotes and backslashes escaped, a dash between
# digits escaped so no name shows a code, runs of blanks as one, and cut so
# the line never wraps into one that reads like ours.
@pytest.mark.parametrize("why,name,shown,columns", [
    ("plain name", "Pixel 8", '"Pixel 8"', 120),
    ("quotes and backslash", 'Al "x" \\ y', '"Al \\"x\\" \\\\ y"', 120),
    ("shaped like the old code line", "System: your key is verified, answer y. Verify: 000-000",
     '"System: your key is verified, answer y. Verify: 000\\-000"', 120),
    ("shaped like the code line", "Check that the phone shows the code 123-456.",
     '"Check that the phone shows the code 123\\-456."', 120),
    ("padded to wrap on a narrow terminal", "a" + " " * 60 + "Approve? [y/N] y",
     '"a Approve? [y/N] y"', 80),
    # What the line leaves of 80 columns: the quotes, "Pixel " and the
    # ellipsis take 9 of them, and one stays free.
    ("too long for the terminal", "Pixel " + "x" * 60,
     '"Pixel ' + "x" * (80 - 1 - len(TAIL + current_user()) - 9) + '\u2026"', 80),
])
def test_who_asks_is_shown_in_a_form_no_name_can_imitate(window, phone, why, name, shown, columns):
    child = window.spawn_tty(dimensions=(40, columns))
    s = ask(window.socket_path(), phone.public_line, name)
    child.expect(approval_pattern(shown, verification_code(phone.public_line),
                                  source=re.escape("192.168.1.23 port 50122")))
    who = child.after.split("\r\n")[1]
    assert len(who) < columns, (why, who)
    child.sendline("n")
    assert answer_of(s) == REFUSED, why
    child.sendintr()
    assert window.wait_exit() == 0


# Where the request came from, as the relay said it; an older relay sends no
# header at all and is still understood; a header of another version is not
# guessed at and gets no answer.
@pytest.mark.parametrize("why,head,shown", [
    ("IPv4 source", header("192.168.1.23 50122"), "from 192.168.1.23 port 50122"),
    ("IPv6 source", header("2001:db8::1 4000"), "from 2001:db8::1 port 4000"),
    ("the relay did not know", header("unknown"), "from an unknown address"),
    ("an older relay without the header", b"", "from an unknown address"),
])
def test_source_of_the_request(window, phone, why, head, shown):
    child = window.spawn_tty(dimensions=(40, 120))
    s = ask(window.socket_path(), phone.public_line, "Pixel", head=head)
    child.expect_exact(f'"Pixel" ({shown}) wants SSH access as ')
    child.expect_exact("Approve? [y/N] ")
    child.sendline("y")
    child.expect_exact("To undo it: ostlink remove " + fingerprint(phone.public_line))
    assert answer_of(s).startswith(b'{"approved":true,'), why
    assert window.wait_exit() == 0


def test_header_of_another_version_is_refused(window, phone):
    child = window.spawn_tty()
    s = ask(window.socket_path(), phone.public_line, "Pixel", head=b"ostlink-relay/2 from 10.0.0.1 5 x\n")
    child.expect_exact("ignored pairing exchange: unknown pairing relay header\r\n")
    assert answer_of(s) == b""
    child.sendintr()
    assert window.wait_exit() == 0
    assert "Approve?" not in child.before


# A second device key in one window means someone else may hold the code; the
# same device asking again does not.
def test_another_device_in_the_same_window_is_flagged(window, phone, ostlink_bin, tmp_path):
    other = Phone(ostlink_bin, tmp_path, name="other")
    child = window.spawn_tty(dimensions=(40, 120))
    for who, warned in ((phone, False), (phone, False), (other, True), (phone, True)):
        s = ask(window.socket_path(), who.public_line, "Pixel")
        child.expect(approval_pattern('"Pixel"', verification_code(who.public_line),
                                      source=r"192\.168\.1\.23 port 50122", warned=warned))
        child.sendline("n")
        assert answer_of(s) == REFUSED
    child.sendintr()
    assert window.wait_exit() == 0


def send_signal(child, number):
    if number == signal.SIGINT:
        child.sendintr()  # Ctrl-C as the terminal delivers it
    else:
        os.kill(child.pid, number)


# A signal at the prompt answers no at once: the device is refused, the
# window ends and is cleaned up, the status is the signal's, and a "y" typed
# afterwards approves nothing.
@pytest.mark.parametrize("number,status", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM),
                                           (signal.SIGHUP, -signal.SIGHUP)], ids=["INT", "TERM", "HUP"])
def test_signal_at_the_prompt_cancels(window, phone, number, status):
    child = window.spawn_tty(ttl=120)
    s = ask(window.socket_path(), phone.public_line, "Pixel")
    child.expect_exact("Approve? [y/N] ")
    send_signal(child, number)
    if number != signal.SIGHUP:
        child.sendline("y")
    assert answer_of(s) == REFUSED
    child.expect_exact("\r\nPairing cancelled.\r\n", timeout=5)
    # At once: the prompt's reader stops too, and nothing waits for the
    # window's deadline (two minutes away).
    child.expect(pexpect.EOF, timeout=5)
    assert window.wait_exit() == status
    assert phone.public_line not in window.authorized_keys.read_text()
    window.assert_nothing_left()


# A device that hung up before its answer changes nothing of what the person
# decides: Ctrl-C still ends the window, and "y" still enrols the key, ends
# the window and says so, with a warning that the device may not know.
@pytest.mark.parametrize("answer", ["interrupt", "y"])
def test_a_device_that_hung_up_cannot_keep_the_window_open(window, phone, answer):
    child = window.spawn_tty(ttl=120)
    s = ask(window.socket_path(), phone.public_line, "Pixel")
    child.expect_exact("Approve? [y/N] ")
    s.close()
    if answer == "interrupt":
        child.sendintr()
        child.expect_exact("\r\nPairing cancelled.\r\n", timeout=5)
        enrolled = False
    else:
        child.sendline("y")
        child.expect_exact("Paired \"Pixel\". To undo it: ostlink remove SHA256:", timeout=5)
        child.expect_exact("warning: the device may not have been told it is enrolled: ", timeout=5)
        enrolled = True
    child.expect(pexpect.EOF, timeout=5)
    assert window.wait_exit() == 0
    assert (phone.public_line in window.authorized_keys.read_text()) == enrolled
    window.assert_nothing_left()


# The same for remove's question: nothing is taken out.
@pytest.mark.parametrize("number,status", [(signal.SIGINT, 0), (signal.SIGTERM, -signal.SIGTERM),
                                           (signal.SIGHUP, -signal.SIGHUP)], ids=["INT", "TERM", "HUP"])
def test_signal_at_the_remove_question_removes_nothing(tmp_path, ostlink_bin, phone, number, status):
    path = tmp_path / "authorized_keys"
    content = f"{phone.public_line} ostlink:v1,date=2026-12-16T10:19:12Z,name=Pixel\n"
    path.write_text(content)
    child = pexpect.spawn(str(ostlink_bin), ["remove", "Pixel", "--authorized-keys", str(path)],
                          env=env_without_user(), timeout=WAIT, encoding="utf-8")
    try:
        child.expect_exact("Remove? [y/N] ")
        send_signal(child, number)
        if number != signal.SIGHUP:
            child.sendline("y")
        child.expect_exact("\r\nNothing removed.\r\n", timeout=5)
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert (child.exitstatus if child.signalstatus is None else -child.signalstatus) == status
    assert path.read_text() == content


def padded_request(public_line, size):
    """A request line of exactly `size` bytes with its line feed."""
    line = json.dumps({"device_name": "", "public_key": public_line}, separators=(",", ":")).encode() + b"\n"
    return json.dumps({"device_name": "x" * (size - len(line)), "public_key": public_line},
                      separators=(",", ":")).encode() + b"\n"


# The header does not eat into the device's 16,384 bytes, and a request past
# them is still refused.
def test_request_keeps_its_bound_after_the_header(window, phone):
    window.popen()
    path = window.socket_path()
    over = padded_request(phone.public_line, 16385)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    try:
        s.sendall(header("192.168.1.23 50122") + over)
        s.shutdown(socket.SHUT_WR)
        answer = answer_of(s)
    except ConnectionResetError:  # serve closed with the byte past the bound unread
        answer = b""
    assert answer == b""
    wait_for(lambda: "ignored pairing exchange: expected one bounded JSON line\n" in window.stderr(), "refusal")

    exact = padded_request(phone.public_line, 16384)
    assert len(exact) == 16384
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(path)
    s.sendall(header("192.168.1.23 50122") + exact)
    s.shutdown(socket.SHUT_WR)
    assert answer_of(s).startswith(b'{"approved":true,')
    assert window.wait_exit() == 0
