# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The licence header of the sources, and scripts/add-spdx that writes it."""

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ADD_SPDX = ROOT / "scripts" / "add-spdx"
TIMEOUT = 60
LICENCE = "SPDX-License-Identifier: Apache-2.0"
COPYRIGHT = "Copyright The ostlink authors"


def names_licence(path):
    """A comment line among the first ten says the licence."""
    head = path.read_text(encoding="utf-8").splitlines()[:10]
    return any(re.fullmatch(rf"(//|#|;) {re.escape(LICENCE)}", line) for line in head)


def repository_sources():
    """Every file that is source: code, tests, scripts, build files and
    completions, without the fuzzers' seed inputs."""
    files = [ROOT / "CMakeLists.txt", ROOT / "Makefile", ROOT / "doc" / "ostlink.1.scd",
             ROOT / "doc" / "man_fixups.awk"]
    for top in ("src", "tests", "scripts", "completions", "cmake", ".ci"):
        files += [p for p in (ROOT / top).rglob("*")
                  if p.is_file() and not {"corpus", "__pycache__"} & set(p.relative_to(ROOT).parts)]
    return sorted(files)


# Every source file names its licence at its top; scripts/add-spdx adds the
# header to a new one.
def test_every_source_file_names_its_licence():
    lacking = [str(p.relative_to(ROOT)) for p in repository_sources() if not names_licence(p)]
    assert not lacking, f"{len(lacking)} source files lack '{LICENCE}' near their top: {lacking}"


# Each type in its own comment syntax; a line that must stay first (#!,
# #compdef, an editor's mode line, scdoc's title) stays first.
CASES = [
    ("a.cpp", "#include <x>\n", ["// " + COPYRIGHT, "// " + LICENCE, "#include <x>"]),
    ("b.hpp", "#pragma once\n", ["// " + COPYRIGHT, "// " + LICENCE, "#pragma once"]),
    ("c.hpp.in", "#pragma once\n", ["// " + COPYRIGHT, "// " + LICENCE, "#pragma once"]),
    ("d.py", '"""Doc."""\n', ["# " + COPYRIGHT, "# " + LICENCE, '"""Doc."""']),
    ("CMakeLists.txt", "project(x)\n", ["# " + COPYRIGHT, "# " + LICENCE, "project(x)"]),
    ("e.cmake", "set(x 1)\n", ["# " + COPYRIGHT, "# " + LICENCE, "set(x 1)"]),
    ("Makefile", "all:\n", ["# " + COPYRIGHT, "# " + LICENCE, "all:"]),
    ("run", "#!/bin/sh\nset -eu\n", ["#!/bin/sh", "# " + COPYRIGHT, "# " + LICENCE, "set -eu"]),
    ("demo", "#!/usr/bin/python3\n\"\"\"Doc.\"\"\"\n", ["#!/usr/bin/python3", "# " + COPYRIGHT, "# " + LICENCE, '"""Doc."""']),
    ("_ostlink", "#compdef ostlink\n_f() {}\n", ["#compdef ostlink", "# " + COPYRIGHT, "# " + LICENCE, "_f() {}"]),
    ("ostlink.bash", "# bash completion  -*- shell-script -*-\n_f() { :; }\n",
     ["# bash completion  -*- shell-script -*-", "# " + COPYRIGHT, "# " + LICENCE, "_f() { :; }"]),
    ("page.1.scd", 'page(1) "page 1"\n\n# NAME\n', ['page(1) "page 1"', "; " + COPYRIGHT, "; " + LICENCE, "", "# NAME"]),
    ("fix.awk", "{ print }\n", ["# " + COPYRIGHT, "# " + LICENCE, "{ print }"]),
]


def test_add_spdx_writes_each_syntax_once(tmp_path):
    files = []
    for name, text, _ in CASES:
        path = tmp_path / name
        path.write_text(text)
        files.append(path)
    (tmp_path / "run").chmod(0o755)
    check = subprocess.run([ADD_SPDX, "--check", *files], capture_output=True, text=True, timeout=TIMEOUT)
    assert check.returncode == 1 and check.stdout.count("lacks: ") == len(CASES)
    assert [p.read_text() for p in files] == [text for _, text, _ in CASES], "--check changed a file"

    r = subprocess.run([ADD_SPDX, *files], capture_output=True, text=True, timeout=TIMEOUT)
    assert (r.returncode, r.stderr) == (0, "")
    for (name, _, wanted), path in zip(CASES, files):
        assert path.read_text().splitlines() == wanted, name
    assert (tmp_path / "run").stat().st_mode & 0o111
    # The script's own result passes the check above, and a second run
    # changes nothing.
    assert all(names_licence(p) for p in files)
    before = [p.read_bytes() for p in files]
    again = subprocess.run([ADD_SPDX, *files], capture_output=True, text=True, timeout=TIMEOUT)
    assert (again.returncode, again.stdout) == (0, "")
    assert [p.read_bytes() for p in files] == before
    assert subprocess.run([ADD_SPDX, "--check", *files], capture_output=True, timeout=TIMEOUT).returncode == 0


def test_add_spdx_leaves_unknown_types_alone(tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(b"OL4:\x00\x01")
    notes = tmp_path / "notes.md"
    notes.write_text("# Notes\n")
    r = subprocess.run([ADD_SPDX, seed, notes], capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 1
    assert re.search(r"warning: .*notes\.md is left out", r.stderr)
    assert (seed.read_bytes(), notes.read_text()) == (b"OL4:\x00\x01", "# Notes\n")


# The script covers the same files as the check, so running it once makes
# the check pass.
def test_add_spdx_knows_every_source_file():
    out = subprocess.run([ADD_SPDX, "--check"], capture_output=True, text=True, timeout=TIMEOUT)
    assert "warning" not in out.stderr, out.stderr
    named = {line.split(": ", 1)[1] for line in out.stdout.splitlines()}
    lacking = {str(p) for p in repository_sources() if not names_licence(p)}
    assert named == lacking
