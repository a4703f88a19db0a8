# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Shared pytest fixtures: the built binaries and a private sshd."""

import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import sshd_fixture  # noqa: E402


def _binary(variable: str) -> pathlib.Path:
    value = os.environ.get(variable)
    if not value:
        pytest.skip(f"{variable} is not set; run this test through ctest")
    path = pathlib.Path(value)
    if not path.is_file():
        pytest.skip(f"{variable} names {path}, which does not exist; build it first")
    return path


@pytest.fixture
def ostlink_bin() -> pathlib.Path:
    return _binary("OSTLINK_BIN")


@pytest.fixture
def testkit_bin() -> pathlib.Path:
    return _binary("OSTLINK_TESTKIT")


@pytest.fixture(scope="session")
def platform() -> str:
    """Whose platform files the binaries were built with, "linux" or "macos"
    (the macos-like build): where the two behave differently on purpose, a
    test expects what this says."""
    r = subprocess.run([str(_binary("OSTLINK_TESTKIT")), "platform"], stdin=subprocess.DEVNULL,
                       capture_output=True, text=True, timeout=30, check=True)
    return r.stdout.strip()


@pytest.fixture
def sshd(tmp_path):
    server = sshd_fixture.start_sshd(tmp_path)
    try:
        yield server
    finally:
        server.stop()


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: takes tens of seconds; still part of the default run")
