# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The command line as the real binary presents it: streams and exit status."""
import os
import subprocess

OSTLINK = os.environ["OSTLINK_BIN"]


def run(*args):
    """Runs ostlink without a terminal or input; parsing never waits."""
    done = subprocess.run([OSTLINK, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=30, check=False)
    return done.returncode, done.stdout, done.stderr


def test_version_goes_to_stdout():
    for flag in ("--version", "-V"):
        assert run(flag) == (0, b"ostlink 0.1.3\n", b"")


def test_help_leaves_hidden_entries_out():
    status, out, err = run("--help")
    assert (status, err) == (0, b"")
    assert out.startswith(
        b"Direct, QR-based SSH public-key enrollment prototype for Ostrel\n\n"
        b"Usage: ostlink [COMMAND]\n")
    for word in (b"serve", b"request", b"inspect", b"help"):
        assert word in out
    assert b"exchange" not in out

    status, out, err = run("serve", "--help")
    assert (status, err) == (0, b"")
    assert b"--ttl <TTL>" in out and b"[default: 120]" in out
    assert b"--yes" not in out and b"--code-output" not in out


def test_usage_error_shape():
    assert run("serve", "--ssh-port", "65536") == (
        2, b"",
        b"error: invalid value '65536' for '--ssh-port <SSH_PORT>': 65536 is not in 0..=65535\n"
        b"\n"
        b"Usage: ostlink serve [OPTIONS]\n"
        b"\n"
        b"For more information, try '--help'.\n")


def test_repeated_flag_and_bad_utf8_are_usage_errors():
    status, out, err = run("serve", "--yes", "--yes")
    assert (status, out) == (2, b"")
    assert err.startswith(b"error: the argument '--yes' cannot be used multiple times\n\n")

    # argv carries raw bytes: a text value that is not UTF-8 is refused.
    status, out, err = run(b"serve", b"--ssh-user", b"al\xffice")
    assert (status, out) == (2, b"")
    assert err.startswith(b"error: invalid UTF-8 was detected in one or more arguments\n\n")
