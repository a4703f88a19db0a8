# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The endpoint menu at a real terminal: inside an SSH session its own
address and port come first and are the default; the outside service for the
public address (a stub `curl` here) is run only when its entry is chosen; a
typo is asked again."""

import os
import re
import shutil
import tempfile

import pexpect
import pytest

from serve_window import FAKE_FINGERPRINT, WAIT, env_without_user

HINT = "Scan with Ostrel. Press Ctrl-C to cancel."


@pytest.fixture
def menu(ostlink_bin, tmp_path):
    """Runs serve without --advertise-host; a stub curl records each run."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    runs = tmp_path / "curl-runs"
    curl = bin_dir / "curl"
    curl.write_text(f"#!/bin/sh\necho \"$@\" >> '{runs}'\necho 203.0.113.9\n")
    curl.chmod(0o755)
    tmpdir = tempfile.mkdtemp(prefix="olmenu-", dir="/tmp")
    children = []

    def spawn(ssh_connection=None, extra=()):
        env = env_without_user()
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
        env["TMPDIR"] = tmpdir
        env.pop("SSH_CONNECTION", None)
        if ssh_connection:
            env["SSH_CONNECTION"] = ssh_connection
        child = pexpect.spawn(str(ostlink_bin), ["serve", "--ssh-fingerprint", FAKE_FINGERPRINT, "--authorized-keys",
                                                 str(tmp_path / "authorized_keys"), *extra],
                              env=env, timeout=WAIT, encoding="utf-8", dimensions=(60, 120))
        children.append(child)
        return child

    spawn.curl_runs = lambda: runs.read_text().splitlines() if runs.exists() else []
    yield spawn
    for child in children:
        if child.isalive():
            os.kill(child.pid, 9)
        child.close(force=True)
    shutil.rmtree(tmpdir, ignore_errors=True)


def finish(child):
    child.expect_exact(HINT)
    shown = child.before
    child.sendintr()
    child.expect_exact("Pairing cancelled.")
    child.expect(pexpect.EOF)
    return shown


def test_ssh_session_is_the_default_and_curl_is_not_run(menu):
    child = menu("192.168.1.23 50122 192.0.2.10 2222")
    child.expect(r"  1\. SSH session +192\.0\.2\.10 +SSH_CONNECTION\r\n")
    child.expect_exact("Public       Ask api.ipify.org for this host's public address\r\n")
    child.expect_exact("Selection [1]: ")
    child.sendline("")
    child.expect_exact("SSH port [2222]: ")
    child.sendline("")
    shown = finish(child)
    assert "Endpoint: SSH session (SSH_CONNECTION, 192.0.2.10)" in shown
    assert re.search(r"SSH: +\S+@192\.0\.2\.10:2222\r\n", shown), shown
    assert menu.curl_runs() == []


def test_public_entry_runs_curl_once(menu):
    child = menu()
    child.expect(r"  (\d+)\. Public       Ask api\.ipify\.org")
    number = child.match.group(1)
    child.expect_exact("Selection [1]: ")
    assert menu.curl_runs() == []
    child.sendline(number)
    child.expect_exact("SSH port [22]: ")
    child.sendline("")
    shown = finish(child)
    assert "Endpoint: Public (api.ipify.org, 203.0.113.9)" in shown
    assert menu.curl_runs() == ["--fail --silent --show-error --max-time 3 https://api.ipify.org"]


# (answers typed, what is said between them)
@pytest.mark.parametrize("why,answers,said", [
    ("a letter at the menu", ["x", "1", ""], ["selection must be a number; try again"]),
    ("past the menu", ["99", "1", ""], ["selection is outside the displayed range; try again"]),
    ("a bad port", ["1", "22x", "2200"], ["SSH port must be a number from 1 to 65535; try again"]),
])
def test_typos_are_asked_again(menu, why, answers, said):
    child = menu("192.168.1.23 50122 192.0.2.10 2222")
    child.expect_exact("Selection [1]: ")
    for answer in answers:
        child.sendline(answer)
    for text in said:
        child.expect_exact(text + "\r\n")
    shown = finish(child)
    assert "192.0.2.10" in shown, why


# --public-ip names the public entry on the command line: no menu, no port
# prompt, and curl asked once.
def test_public_ip_option(menu):
    child = menu(extra=["--public-ip"])
    shown = finish(child)
    assert "Choose how" not in shown and "SSH port [" not in shown
    assert "Endpoint: Public (api.ipify.org, 203.0.113.9)" in shown
    assert re.search(r"SSH: +\S+@203\.0\.113\.9:22\r\n", shown), shown
    assert menu.curl_runs() == ["--fail --silent --show-error --max-time 3 https://api.ipify.org"]


# An answer no phone could use is no public address, on both paths that ask.
@pytest.mark.parametrize("answer", ["127.0.0.1", "::1", "fe80::1"])
def test_unreachable_public_answer_is_dropped(menu, tmp_path, answer):
    (tmp_path / "bin" / "curl").write_text(f"#!/bin/sh\necho {answer}\n")
    child = menu(extra=["--public-ip"])
    child.expect_exact("error: could not learn this host's public address from api.ipify.org\r\n")
    child.expect(pexpect.EOF)
    child = menu()
    child.expect_exact("Selection [1]: ")
    child.sendline(str(len(re.findall(r"(?m)^ +\d+\. ", child.before)) - 1))
    child.expect_exact("warning: could not learn this host's public address from api.ipify.org; type it instead")
    assert answer not in child.before


def test_public_ip_option_refusals(menu):
    child = menu(extra=["--public-ip", "--advertise-host", "h.example"])
    child.expect_exact("error: --public-ip cannot be used with --advertise-host\r\n")
    child.expect(pexpect.EOF)
    assert menu.curl_runs() == []


# Ctrl-D at any prompt before the window ends the run as a cancel: nothing
# is looked up, nothing written, exit status 0; never the default answer.
@pytest.mark.parametrize("answers", [[], ["1"], [str(10**6), "x"]], ids=["menu", "port", "after typos"])
def test_end_of_input_cancels(menu, tmp_path, answers):
    child = menu()
    child.expect_exact("Selection [1]: ")
    for answer in answers:
        child.sendline(answer)
    child.sendeof()
    child.expect_exact("Pairing cancelled.")
    child.expect(pexpect.EOF)
    child.close()
    assert child.exitstatus == 0, child.before
    assert "Scan with Ostrel" not in child.before
    assert not (tmp_path / "authorized_keys").exists()
