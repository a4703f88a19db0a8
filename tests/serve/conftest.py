# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""Fixtures of the `ostlink serve` end-to-end tests."""

import pytest

from serve_window import Phone, Window


@pytest.fixture
def window(ostlink_bin, tmp_path):
    w = Window(ostlink_bin, tmp_path)
    yield w
    w.stop()


@pytest.fixture
def paired(ostlink_bin, tmp_path, sshd):
    """A window on the private sshd and a phone to pair."""
    w = Window(ostlink_bin, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
    phone = Phone(ostlink_bin, tmp_path)
    yield w, phone
    phone.stop()
    w.stop()
