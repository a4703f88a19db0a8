# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""scripts/check-portable (`make check-portable`): this checkout passes, and a
copy of it with one Linux-only name planted in a file every platform builds
fails, naming the file, the line and the name. Platform files, comments and
the POSIX names beside the Linux ones are left alone."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "check-portable"
TIMEOUT = 60


def check(root):
    return subprocess.run([str(SCRIPT), str(root)], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=TIMEOUT)


def test_this_checkout_passes():
    r = check(ROOT)
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == "check-portable: no Linux-only name in a shared file\n"


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(ROOT / "src", tmp_path / "src")
    return tmp_path


STAT_NS = "long ns(const struct stat& s) { return s.st_mtim.tv_nsec; }\n"

# (what, file, text appended to it, [(line within the text, name reported)]).
PLANTS = [
    ("st_mtim in a shared sys/ file", "src/sys/fd.cpp", STAT_NS, [(1, "st_mtim")]),
    ("st_mtim in a header", "src/sys/fd.hpp", STAT_NS, [(1, "st_mtim")]),
    ("st_mtim above sys/", "src/store/authorized_keys.cpp", STAT_NS, [(1, "st_mtim")]),
    ("st_mtim in a macOS file", "src/sys/pipe_macos.cpp", STAT_NS, [(1, "st_mtim")]),
    ("st_mtim in a Linux file", "src/sys/pipe_linux.cpp", STAT_NS, []),
    ("st_mtime, which POSIX has", "src/sys/fd.cpp", "long s(const struct stat& s) { return s.st_mtime; }\n", []),
    ("names in comments", "src/sys/fd.cpp", "// unlike st_mtim on Linux\n/* pipe2 and\n   MSG_NOSIGNAL */\n", []),
    ("a name after a comment of several lines", "src/sys/fd.cpp", "/* one\n   two */\nint f[2]; int r = pipe2(f, 0);\n",
     [(3, "pipe2")]),
    ("a comment marker inside a string", "src/sys/fd.cpp",
     'const char* url = "https://x"; int n = MSG_NOSIGNAL;\n', [(1, "MSG_NOSIGNAL")]),
    ("a Linux path in a string", "src/base/error.cpp", 'const char* p = "/proc/self/fd";\n', [(1, "/proc/")]),
    ("asking for the platform", "src/serve/display.cpp", "#ifdef __APPLE__\n#endif\n#if defined(__linux__)\n#endif\n",
     [(1, "__APPLE__"), (3, "__linux__")]),
    ("leases and socket flags", "src/sys/fd.cpp", "int a = F_SETLEASE;\nint b = SOCK_CLOEXEC | SOCK_NONBLOCK;\n",
     [(1, "F_SETLEASE"), (2, "SOCK_CLOEXEC")]),
    ("epoll and friends", "src/sys/fd.cpp", "#include <sys/epoll.h>\n#include <sys/signalfd.h>\n",
     [(1, "epoll"), (2, "signalfd")]),
]


@pytest.mark.parametrize("what,file,text,expected", PLANTS, ids=[p[0] for p in PLANTS])
def test_planted_names(tree, what, file, text, expected):
    path = tree / file
    before = path.read_text()
    assert before.endswith("\n")
    path.write_text(before + text)
    r = check(tree)
    base = before.count("\n")
    reported = [line for line in r.stderr.splitlines() if not line.startswith("check-portable:")]
    assert [line.split(": ", 2)[:2] for line in reported] == [[f"{file}:{base + n}", name] for n, name in expected]
    assert r.returncode == (1 if expected else 0), r.stderr


# A platform file needs its twin, or the other platform's build lacks a
# function; and only src/sys/ holds them, the one folder the build takes
# them from.
@pytest.mark.parametrize("made,complaint", [
    ("src/sys/lonely_linux.cpp", "src/sys/lonely_linux.cpp: has no twin src/sys/lonely_macos.cpp"),
    ("src/sys/lonely_macos.cpp", "src/sys/lonely_macos.cpp: has no twin src/sys/lonely_linux.cpp"),
    ("src/store/x_linux.cpp", "src/store/x_linux.cpp: platform files live in src/sys/"),
])
def test_platform_files_come_in_pairs_in_sys(tree, made, complaint):
    (tree / made).write_text("int x;\n")
    if made.startswith("src/store/"):
        (tree / made.replace("_linux", "_macos")).write_text("int x;\n")
    r = check(tree)
    assert r.returncode == 1
    assert complaint in r.stderr
