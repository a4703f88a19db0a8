# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`ostlink inspect` through the real binary: exact output, streams and status."""

import base64
import subprocess

import pytest

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:"
DIGEST = bytes(range(32))
FINGERPRINT = "SHA256:" + base64.b64encode(DIGEST).decode().rstrip("=")


def base45(data: bytes) -> str:
    out = []
    for i in range(0, len(data) - 1, 2):
        n = data[i] * 256 + data[i + 1]
        out += [ALPHABET[n % 45], ALPHABET[n // 45 % 45], ALPHABET[n // 2025]]
    if len(data) % 2:
        out += [ALPHABET[data[-1] % 45], ALPHABET[data[-1] // 45]]
    return "".join(out)


def run(ostlink_bin, *args):
    return subprocess.run([str(ostlink_bin), *args], capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, timeout=30)


def make_code(testkit_bin, host, seed_byte="11"):
    out = subprocess.run([str(testkit_bin), "pairing-code", host, "2222", "alice", seed_byte * 32, FINGERPRINT],
                         capture_output=True, text=True, check=True, timeout=30)
    return out.stdout.strip()


def expected_json(host):
    return ('{\n'
            f'  "ssh_host": "{host}",\n'
            f'  "ssh_host_key_sha256": "{FINGERPRINT[7:]}",\n'
            '  "ssh_port": 2222,\n'
            '  "ssh_user": "alice",\n'
            '  "temporary_private_key_seed": "<redacted>",\n'
            '  "version": 4\n'
            '}\n')


@pytest.mark.parametrize("given,shown", [
    ("192.168.1.20", "192.168.1.20"),
    ("FE80:0:0:0:0:0:0:1", "fe80::1"),
    ("build-host.example", "build-host.example"),
])
def test_prints_exactly_the_six_members(ostlink_bin, testkit_bin, given, shown):
    result = run(ostlink_bin, "inspect", make_code(testkit_bin, given))
    assert (result.returncode, result.stdout, result.stderr) == (0, expected_json(shown), "")


def test_seed_never_shows(ostlink_bin, testkit_bin):
    first = run(ostlink_bin, "inspect", make_code(testkit_bin, "10.0.0.1", "11"))
    second = run(ostlink_bin, "inspect", make_code(testkit_bin, "10.0.0.1", "ab"))
    assert first.stdout == second.stdout
    assert "1111" not in first.stdout and "EREREQ" not in first.stdout


def test_failures_print_one_error_line(ostlink_bin, testkit_bin):
    code = make_code(testkit_bin, "10.0.0.1")
    port_zero = bytes([1, 10, 0, 0, 1, 0, 0, 5]) + b"alice" + bytes(64)
    cases = [
        ("OL4:", "pairing code is not valid Base45"),
        (code + "\n", "pairing code is not valid Base45"),
        (" " + code, "pairing code has the wrong prefix or version"),
        ("OL5:" + code[4:], "pairing code has the wrong prefix or version"),
        ("OL4:" + base45(port_zero), "pairing payload is invalid: missing or invalid required field"),
    ]
    for text, message in cases:
        result = run(ostlink_bin, "inspect", text)
        assert (result.returncode, result.stdout, result.stderr) == (1, "", f"error: {message}\n"), text


def test_missing_code_is_a_usage_error(ostlink_bin):
    result = run(ostlink_bin, "inspect")
    assert result.returncode == 2 and result.stdout == "" and result.stderr.startswith("error: ")
