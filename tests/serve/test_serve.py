# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`ostlink serve` end to end on a private sshd, with the real relay as the
forced command and `ostlink request` as the phone; and the one-command demo."""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile

import pytest

from serve_window import (FAKE_FINGERPRINT, WAIT, added_lines, assert_enrolled, code_line, expect_request,
                          fingerprint, verification_code)
from sshd_fixture import current_user


# The whole road of one enrollment: the host user sees who asks, approves,
# the key lands, and the credential is gone.
def test_approved_with_y(paired):
    w, phone = paired
    child = w.spawn_tty()
    child.expect_exact("Scan with Ostrel. Press Ctrl-C to cancel.\r\n")
    socket_dir = os.path.dirname(w.socket_path())
    req = phone.request(w.code())
    expect_request(child, phone)
    child.sendline("y")
    child.expect_exact(added_lines(w.authorized_keys, phone.public_line))
    assert w.wait_exit() == 0
    out, err = req.communicate(timeout=WAIT)
    # The phone's side shows the very code the host user compared.
    assert (req.returncode, err) == (0, code_line(phone.public_line))
    assert out == (f"Enrollment approved: {fingerprint(phone.public_line)}\n"
                   f"SSH profile: {current_user()}@127.0.0.1:{w.host_port}\n")
    assert_enrolled(w.authorized_keys.read_text(), phone.public_line)
    assert not os.path.exists(socket_dir)
    w.assert_nothing_left()


# A "y" typed while the QR code is up is not an answer to a request nobody has
# seen yet: it is thrown away, and only the answer typed at the prompt counts.
def test_typed_ahead_answer_is_discarded(paired):
    w, phone = paired
    child = w.spawn_tty()
    child.expect_exact("Scan with Ostrel. Press Ctrl-C to cancel.\r\n")
    child.sendline("y")
    child.expect_exact("y\r\n")  # the terminal has taken it in
    req = phone.request(w.code())
    expect_request(child, phone)
    child.sendline("n")
    child.expect_exact("Enrollment rejected.\r\n")
    _, err = req.communicate(timeout=WAIT)
    assert err == code_line(phone.public_line) + "error: enrollment refused (rejected): the host user rejected enrollment\n"
    assert phone.public_line not in w.authorized_keys.read_text()


# A refusal keeps the window open: the same code can still be approved.
def test_refused_then_approved_with_same_code(paired):
    w, phone = paired
    child = w.spawn_tty()
    code = w.code()
    first = phone.request(code)
    expect_request(child, phone)
    child.sendline("n")
    child.expect_exact("Enrollment rejected.\r\n")
    out, err = first.communicate(timeout=WAIT)
    assert first.returncode == 1
    assert err == code_line(phone.public_line) + "error: enrollment refused (rejected): the host user rejected enrollment\n"
    assert "ostlink-temporary" in w.authorized_keys.read_text()

    second = phone.request(code)
    expect_request(child, phone)
    child.sendline("YES")
    child.expect_exact(added_lines(w.authorized_keys, phone.public_line))
    assert w.wait_exit() == 0
    assert second.wait(timeout=WAIT) == 0
    assert_enrolled(w.authorized_keys.read_text(), phone.public_line)
    w.assert_nothing_left()


# --yes lifts the terminal requirement and approves without a prompt; a key
# that is already there (under another comment) is approved without a write,
# and the result line says what restricts the line that lets it in.
@pytest.mark.parametrize("already_there", [False, True], ids=["new key", "key already present"])
def test_yes_without_terminal(paired, already_there):
    w, phone = paired
    before = ""
    if already_there:
        before = 'from="10.0.0.0/8" ' + phone.public_line.rsplit(" ", 1)[0] + " old comment\n"
        w.authorized_keys.write_text(before)
    w.popen()
    req = phone.request(w.code())
    assert w.wait_exit() == 0
    out, _ = req.communicate(timeout=WAIT)
    assert (req.returncode, out.splitlines()[0]) == (0, f"Enrollment approved: {fingerprint(phone.public_line)}")
    restricted = " (restricted there by from=)" if already_there else ""
    result = (f"Key already present in {w.authorized_keys}{restricted}\nPairing stopped.\n" if already_there
              else added_lines(w.authorized_keys, phone.public_line).replace("\r\n", "\n"))
    served = w.stdout_path.read_text()
    assert re.search(r'\n"test phone" \(from 127\.0\.0\.1 port \d+\) wants SSH access as \S+\n'
                     f"Check that the phone shows the code {verification_code(phone.public_line)}\\.\n"
                     + re.escape(result), served), served
    assert "Approve?" not in served
    if already_there:
        assert w.authorized_keys.read_text() == before
    else:
        assert_enrolled(w.authorized_keys.read_text(), phone.public_line)
    w.assert_nothing_left()


# Nobody answers: the window ends at its deadline with an error and leaves
# neither the credential nor the device key behind.
def test_deadline_with_nobody_answering(paired):
    w, phone = paired
    child = w.spawn_tty(ttl=4)
    req = phone.request(w.code())
    expect_request(child, phone)
    child.expect_exact("error: pairing code expired\r\n")
    assert w.wait_exit() == 1
    req.communicate(timeout=WAIT)
    assert req.returncode != 0
    assert w.authorized_keys.read_text() == ""
    w.assert_nothing_left()


def test_ctrl_c_while_waiting(window):
    child = window.spawn_tty()
    window.restricted_line()
    child.sendintr()
    child.expect_exact("\r\nPairing cancelled.\r\n")
    assert window.wait_exit() == 0
    window.assert_nothing_left()


# A service manager's stop or a closed terminal cleans up like Ctrl-C, and the
# process still ends by that signal.
@pytest.mark.parametrize("signo", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_terminating_signal_while_waiting(window, signo):
    proc = window.popen()
    window.restricted_line()
    os.kill(proc.pid, signo)
    assert window.wait_exit() == -signo
    window.assert_nothing_left()


def test_existing_code_file(window):
    window.code_path.write_text("keep me\n")
    proc = window.popen()
    assert window.wait_exit() == 1
    assert window.stderr().endswith(f"error: cannot write {window.code_path}: File exists (os error 17)\n")
    assert window.code_path.read_text() == "keep me\n"
    assert proc.returncode == 1
    window.assert_nothing_left()


# `make demo` on a machine with no terminal (CI as root): the whole pairing
# runs with --yes, the enrolled line is shown, and nothing keeps running.
def test_demo_without_terminal(ostlink_bin):
    demo = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo"
    r = subprocess.run([str(demo), str(ostlink_bin)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=180)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "serve runs with --yes" in r.stdout
    assert "Enrollment approved: SHA256:" in r.stdout
    assert re.search(r"now holds:\n  ssh-ed25519 \S+ ostlink-demo ostlink:v1,date=\S+Z,name=ostlink%20demo\n",
                     r.stdout)
    pid = int(re.search(r"\(pid (\d+)\)", r.stdout).group(1))
    with pytest.raises(ProcessLookupError):  # the private sshd was stopped and reaped
        os.kill(pid, 0)
    demo_dir = re.search(r"authorized_keys (\S+)/sshd/authorized_keys", r.stdout).group(1)
    assert not os.path.exists(demo_dir)


# `make demo` at a terminal: the phone's code is on the screen above serve's
# question, so the person compares the two before answering.
def test_demo_shows_both_codes_before_the_question(ostlink_bin):
    import pexpect
    demo = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo"
    child = pexpect.spawn(str(demo), [str(ostlink_bin)], timeout=120, encoding="utf-8", dimensions=(80, 200))
    try:
        child.expect(r"Phone: The host should show the code (\d{3}-\d{3})\.")
        phone_code = child.match.group(1)
        child.expect(r"Check that the phone shows the code (\d{3}-\d{3})\.\r\nApprove\? \[y/N\]")
        assert child.match.group(1) == phone_code
        child.sendline("y")
        child.expect_exact("now holds:")
        child.expect(pexpect.EOF)
    finally:
        child.close(force=True)
    assert child.exitstatus == 0


# A read-only .ssh: a line could be appended to a writable authorized_keys
# but never taken out again (a rewrite needs the directory), so serve refuses
# before it writes anything, the lock file included. As root (who may write
# anywhere) the run is made as nobody.
@pytest.mark.parametrize("existing", [None, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl old\n"],
                         ids=["no file", "writable file"])
def test_read_only_ssh_is_refused_before_anything_is_written(ostlink_bin, existing):
    as_root = os.geteuid() == 0
    base = tempfile.mkdtemp(prefix="olro-", dir="/tmp")
    try:
        ssh, tmpdir = os.path.join(base, ".ssh"), os.path.join(base, "tmp")
        ak = os.path.join(ssh, "authorized_keys")
        os.mkdir(ssh, 0o700)
        os.mkdir(tmpdir, 0o700)
        if existing is not None:
            with open(ak, "w") as f:
                f.write(existing)
            os.chmod(ak, 0o600)
        if as_root:
            for p in (base, ssh, tmpdir) + ((ak,) if existing is not None else ()):
                os.chown(p, 65534, 65534)
        os.chmod(ssh, 0o500)
        r = subprocess.run([str(ostlink_bin), "serve", "--yes", "--advertise-host", "127.0.0.1",
                            "--ssh-fingerprint", FAKE_FINGERPRINT, "--no-ssh-check", "--authorized-keys", ak],
                           env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TMPDIR": tmpdir},
                           user=65534 if as_root else None, stdin=subprocess.DEVNULL, capture_output=True,
                           text=True, timeout=WAIT)
        assert r.returncode == 1
        assert r.stderr.endswith(f"error: cannot pair: {ssh} is not writable, so the temporary pairing key "
                                 "could not be removed again\n"), r.stderr
        assert os.listdir(ssh) == ([] if existing is None else ["authorized_keys"])
        if existing is not None:
            assert open(ak).read() == existing
        assert os.listdir(tmpdir) == []
    finally:
        os.chmod(os.path.join(base, ".ssh"), 0o700)
        shutil.rmtree(base, ignore_errors=True)
