# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The path of the running program, which serve writes into the line sshd
runs: absolute and free of links however the program was started. macOS
answers with the path as exec was given it (relative, or through a link),
so that platform's code must resolve it; the same starts are made here on
every platform."""

import os
import subprocess

import pytest

TIMEOUT = 30


# How the program is started: argv[0] as exec gets it, the PATH it is looked
# up on (None: not looked up), and the directory it starts in, from the
# program and a folder of links to it.
WAYS = {
    "absolute": lambda kit, links: (str(kit), None, links.parent),
    "relative to where it starts": lambda kit, links: (f"./{kit.name}", None, kit.parent),
    "with .. in it": lambda kit, links: (os.path.relpath(kit, links), None, links),
    "through a link": lambda kit, links: (str(links / "kit"), None, links.parent),
    "through two links, relative": lambda kit, links: ("links/chain", None, links.parent),
    "through a linked directory": lambda kit, links: (str(links / "dir" / kit.name), None, links.parent),
    "found on a relative PATH": lambda kit, links: ("kit", "links", links.parent),
}


@pytest.mark.parametrize("how", list(WAYS))
def test_the_program_finds_its_own_real_path(testkit_bin, tmp_path, how):
    testkit = testkit_bin.resolve()
    links = tmp_path / "links"
    links.mkdir()
    (links / "kit").symlink_to(testkit)
    (links / "chain").symlink_to(links / "kit")
    (links / "dir").symlink_to(testkit.parent, target_is_directory=True)
    argv0, path, cwd = WAYS[how](testkit, links)
    env = dict(os.environ)
    if path is not None:
        env["PATH"] = path
        # A relative PATH entry is searched from the directory it starts in;
        # the shell passes exec the path it found there.
        argv = ["/bin/sh", "-c", f'exec {argv0} self-exe']
    else:
        argv = [argv0, "self-exe"]
    r = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=TIMEOUT)
    assert (r.returncode, r.stderr) == (0, ""), how
    assert r.stdout == f"{testkit}\n", how
