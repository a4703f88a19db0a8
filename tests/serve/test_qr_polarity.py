# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The QR code as a terminal paints it, decoded by zbarimg: with colours it
reads dark on light whatever the terminal's theme; without a terminal, or
with colours refused, it is plain characters that read on a light ground."""

import os
import re
import signal
import subprocess

import pytest

from serve_window import Window

HINT = "Scan with Ostrel. Press Ctrl-C to cancel."
# (default foreground, default background) grey levels of two themes, and
# the grey of each basic colour (SGR 30-37 foreground, 40-47 background).
THEMES = {"dark theme": (229, 0), "light theme": (0, 255)}
BASIC = {0: 0, 7: 229}  # black and white; the others do not occur
SCALE = 4  # pixels per module
MARGIN = 8  # modules of terminal background around what was drawn


def paint(text, theme):
    """Module rows (grey levels) of the half-block lines as a terminal with
    `theme` shows them, following the SGR colour codes in them."""
    default_fg, default_bg = THEMES[theme]
    rows = []
    for line in text.split("\n"):
        fg, bg = default_fg, default_bg
        upper, lower = [], []
        for m in re.finditer(r"\x1b\[([0-9;]*)m|(.)", line):
            if m.group(2) is None:
                for code in [int(c or 0) for c in m.group(1).split(";")]:
                    if code == 0:
                        fg, bg = default_fg, default_bg
                    elif 30 <= code <= 37:
                        fg = BASIC.get(code - 30, 128)
                    elif 40 <= code <= 47:
                        bg = BASIC.get(code - 40, 128)
                continue
            ch = m.group(2)
            upper.append(fg if ch in "\u2580\u2588" else bg)
            lower.append(fg if ch in "\u2584\u2588" else bg)
        rows += [upper, lower]
    return rows, default_bg


def decodes(text, theme, tmp_path):
    rows, ground = paint(text, theme)
    width = max(len(r) for r in rows) + 2 * MARGIN
    rows = [[ground] * width] * MARGIN + [[ground] * MARGIN + r + [ground] * (width - MARGIN - len(r))
                                          for r in rows] + [[ground] * width] * MARGIN
    image = tmp_path / f"{theme.replace(' ', '_')}.pgm"
    pixels = bytearray()
    for r in rows:
        line = bytes(v for v in r for _ in range(SCALE))
        pixels += line * SCALE
    image.write_bytes(f"P5\n{width * SCALE} {len(rows) * SCALE}\n255\n".encode() + bytes(pixels))
    r = subprocess.run(["zbarimg", "--raw", "-q", str(image)], capture_output=True, text=True, timeout=60)
    return r.stdout.strip() if r.returncode == 0 else None


def symbol_of(screen):
    """The drawn symbol: the lines between the "Expires:" line's blank line
    and the scan hint."""
    after = re.split(r"Expires: \d+ seconds\n\n", screen, maxsplit=1)[1]
    return after.split("\n" + HINT)[0]


def captured(ostlink_bin, tmp_path, how, env):
    w = Window(ostlink_bin, tmp_path)
    w.env.update(env)
    try:
        if how == "terminal":
            child = w.spawn_tty(dimensions=(80, 120))
            child.expect_exact(HINT)
            screen = child.before.replace("\r\n", "\n")
            child.sendintr()
        else:
            w.popen()
            w.code()
            os.kill(w.pid, signal.SIGINT)
            w.wait_exit()
            screen = w.stdout_path.read_text()
        code = w.code()
        w.wait_exit()
    finally:
        w.stop()
    return symbol_of(screen), code


pytestmark = pytest.mark.skipif(subprocess.run(["sh", "-c", "command -v zbarimg"],
                                               capture_output=True).returncode != 0, reason="zbarimg missing")


# (how, environment, coloured, which themes read it)
@pytest.mark.parametrize("why,how,env,coloured,reads", [
    ("terminal with colours", "terminal", {"TERM": "xterm-256color"}, True, {"dark theme", "light theme"}),
    ("NO_COLOR", "terminal", {"TERM": "xterm-256color", "NO_COLOR": "1"}, False, {"light theme"}),
    ("a dumb terminal", "terminal", {"TERM": "dumb"}, False, {"light theme"}),
    ("no terminal", "file", {"TERM": "xterm-256color"}, False, {"light theme"}),
])
def test_qr_reads_dark_on_light(ostlink_bin, tmp_path, why, how, env, coloured, reads):
    symbol, code = captured(ostlink_bin, tmp_path, how, env)
    assert ("\x1b[" in symbol) == coloured, why
    for theme in THEMES:
        got = decodes(symbol, theme, tmp_path)
        # Plain characters on a dark ground are the inverted symbol, which
        # this decoder (like many phone scanners) does not read: the reason
        # for the colours.
        assert (got == code) == (theme in reads), (why, theme, got)
