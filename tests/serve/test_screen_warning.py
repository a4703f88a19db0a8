# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""`serve` in pseudo-terminals of several sizes: when the pairing display
cannot show the whole QR symbol, a warning naming the size needed comes
before it; when it fits, or there is no terminal, nothing is said."""

import math
import os
import signal

import pytest

from serve_window import Window, without_strict_modes_warning

HINT = "Scan with Ostrel. Press Ctrl-C to cancel."
LARGE = (150, 250)  # (rows, columns) that hold any display of these tests
# A host name near the limit makes a much larger symbol than an address.
LONG_HOST = ".".join(["h" * 62] * 3) + ".example"


def warning(need, got, print_code, as_text=False):
    advice = ("the code is shown as text instead; enlarge the window to draw it" if as_text
              else "enlarge the window to scan it" if print_code
              else "enlarge the window, or add --print-code to copy the code as text")
    return (f"warning: the QR code needs a terminal of at least {need[1]}×{need[0]}; "
            f"this one is {got[1]}×{got[0]}\r\nwarning: {advice}\r\n")


class Screen:
    """One `serve` run in a terminal of `dimensions`, cancelled once shown."""

    def __init__(self, ostlink, workdir, host, dimensions, print_code):
        workdir.mkdir()
        w = Window(ostlink, workdir)
        w.advertise_host = host
        try:
            child = w.spawn_tty(*(["--print-code"] if print_code else []), dimensions=dimensions)
            child.expect_exact(f"{HINT}\r\n")
            self.before_hint = without_strict_modes_warning(child.before)
            self.code = w.code()
            if print_code:
                child.expect_exact(f"\r\n{self.code}\r\n")
            child.sendintr()
            child.expect_exact("Pairing cancelled.\r\n")
            assert w.wait_exit() == 0
        finally:
            w.stop()

    def warning(self):
        return self.before_hint.split("\r\nOstlink\r\n")[0]

    def need(self, print_code):
        """(rows, columns) the display takes below its "Expires:" line, read
        off the screen: the blank line, the symbol, the hint, the printed code
        wrapped at the display's width, and the line the cursor rests on."""
        lines = self.before_hint.split("\r\n")
        start = next(i for i, line in enumerate(lines) if line.startswith("Expires: ")) + 2
        symbol = lines[start:-1]
        assert lines[start - 1] == "" and lines[-1] == "" and len({len(s) for s in symbol}) == 1
        self.symbol_width = len(symbol[0])
        columns = max(len(symbol[0]), len(HINT))
        rows = 1 + len(symbol) + 1 + 1
        if print_code:
            rows += 1 + math.ceil(len(self.code) / columns)
        return rows, columns


# Each case names a terminal size relative to what the display needs.
SIZES = [
    ("exactly the size needed", lambda rows, cols: (rows, cols), False),
    ("one column short", lambda rows, cols: (rows, cols - 1), True),
    ("one row short", lambda rows, cols: (rows - 1, cols), True),
    ("80×24", lambda rows, cols: (24, 80), True),
]


@pytest.mark.parametrize("host,print_code", [("127.0.0.1", False), (LONG_HOST, False), ("127.0.0.1", True)],
                         ids=["short code", "long host name", "short code printed as text too"])
def test_warning_names_the_size_needed(ostlink_bin, tmp_path, host, print_code):
    measured = Screen(ostlink_bin, tmp_path / "large", host, LARGE, print_code)
    assert measured.warning() == ""
    need = measured.need(print_code)
    for why, size, warned in SIZES:
        dimensions = size(*need)
        shown = Screen(ostlink_bin, tmp_path / why.replace(" ", "_"), host, dimensions, print_code)
        # Narrower than the symbol: the code is given as text, not drawn.
        as_text = dimensions[1] < measured.symbol_width
        expected = warning(need, dimensions, print_code, as_text) if warned else ""
        assert (why, shown.warning()) == (why, expected)
        assert ("\u2580" in shown.before_hint or "\u2584" in shown.before_hint or "\u2588" in shown.before_hint) \
            == (not as_text), why
        # The display itself is the same whatever the size.
        assert shown.before_hint.removeprefix(expected).split("\r\nExpires: ")[0] == \
            measured.before_hint.split("\r\nExpires: ")[0]


# Output that is no terminal (a file, a pipe) has no size to fit.
def test_no_warning_without_a_terminal(ostlink_bin, tmp_path):
    w = Window(ostlink_bin, tmp_path)
    w.advertise_host = LONG_HOST
    try:
        w.popen()
        w.code()
        os.kill(w.pid, signal.SIGTERM)
        assert w.wait_exit() == -signal.SIGTERM
    finally:
        w.stop()
    assert without_strict_modes_warning(w.stderr()) == ""
    assert HINT in w.stdout_path.read_text()


# Too narrow for the symbol, the code comes as text; widening the window
# draws the symbol, and the window goes on as before.
def test_resize_draws_the_symbol(ostlink_bin, tmp_path):
    w = Window(ostlink_bin, tmp_path)
    w.advertise_host = LONG_HOST
    try:
        child = w.spawn_tty(dimensions=(24, 40))
        child.expect_exact(f"{HINT}\r\n")
        assert "\u2580" not in child.before
        code = w.code()
        child.expect_exact(f"\r\n{code}\r\n")
        child.setwinsize(*LARGE)
        child.expect_exact("\u2580")
        child.expect_exact(f"{HINT}\r\n")
        child.sendintr()
        child.expect_exact("Pairing cancelled.\r\n")
        assert w.wait_exit() == 0
    finally:
        w.stop()
