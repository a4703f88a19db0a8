# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The man page and the shell completions against the real --help: every
command and option the binary offers must be documented and completed, so an
option added later without them fails here."""

import datetime
import email.utils
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BASH_COMPLETION = ROOT / "completions" / "ostlink.bash"
ZSH_COMPLETION = ROOT / "completions" / "_ostlink"
# Hidden from the top-level help, yet documented and completed.
HIDDEN_COMMANDS = ["exchange"]
# Options whose value is a file-system path, completed with file names.
PATH_OPTIONS = [("serve", "--authorized-keys"), ("request", "--public-key"), ("request", "--code-file"), ("list", "--authorized-keys"), ("remove", "--authorized-keys"), ("exchange", "--socket"), ("list", "--log-source"), ("remove", "--log-source")]
TIMEOUT = 30


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=TIMEOUT,
                          check=True, **kwargs)


def help_section(text, heading):
    """The entry lines of one section ("Commands:", "Options:") of --help."""
    match = re.search(rf"(?m)^{heading}:\n((?:[ \t]+.*\n?)*)", text)
    return match.group(1).splitlines() if match else []


def commands(ostlink):
    """The subcommands --help lists (without `help` itself), then the hidden ones."""
    listed = [line.split()[0] for line in help_section(run([ostlink, "--help"]).stdout, "Commands")]
    return [c for c in listed if c != "help"] + HIDDEN_COMMANDS


def options(ostlink, command=None):
    """Every option name in the --help of `command` (or of the top level)."""
    text = run([ostlink] + ([command] if command else []) + ["--help"]).stdout
    names = []
    for line in help_section(text, "Options"):
        names += re.findall(r"(?:^|, )(--?[A-Za-z][\w-]*)", line.strip().split("  ")[0])
    assert names, f"no options found in the help of {command or 'ostlink'}"
    return names


def arguments(ostlink, command):
    """The value names of the positional arguments in the --help of `command`."""
    text = run([ostlink, command, "--help"]).stdout
    return [re.sub(r"[<>\[\].]", "", line.split()[0]) for line in help_section(text, "Arguments")]


@pytest.fixture(scope="module")
def man_text():
    page = os.environ.get("OSTLINK_MAN_PAGE")
    if not page:
        pytest.fail("OSTLINK_MAN_PAGE is not set: configure with the man page on (scdoc) and run through ctest")
    # Wide enough that no line wraps, so no option name is hyphenated apart.
    env = dict(os.environ, MANWIDTH="1000", LC_ALL="C.UTF-8")
    return run(["man", "-l", page], env=env).stdout


def man_blocks(text):
    """The COMMANDS section of the rendered page by subcommand: its
    "ostlink NAME ..." heading and everything up to the next heading."""
    section = re.search(r"(?ms)^COMMANDS\n(.*?)(?=^\S)", text).group(1)
    return {m.group(1): m.group(0) for m in re.finditer(r"(?ms)^   ostlink (\w+).*?(?=^   \S|\Z)", section)}


def test_man_page_documents_every_command_and_option(ostlink_bin, man_text):
    blocks = man_blocks(man_text)
    for command in commands(ostlink_bin):
        assert command in blocks, f"the man page has no section for `ostlink {command}`"
        for option in options(ostlink_bin, command):
            # An entry of its own under its own command, not only a mention.
            assert re.search(rf"(?m)^ +(?:-\w, )?{re.escape(option)}\b", blocks[command]), \
                f"`ostlink {command} {option}` is not described in the man page"
        for argument in arguments(ostlink_bin, command):
            assert argument in blocks[command], f"the argument {argument} of `ostlink {command}` is not in the man page"
    synopsis = re.search(r"(?ms)^SYNOPSIS\n(.*?)(?=^\S)", man_text).group(1)
    for option in options(ostlink_bin):
        assert option in synopsis, f"`ostlink {option}` is not in the man page's synopsis"


def test_man_page_names_version_files_and_environment(ostlink_bin, man_text):
    version = run([ostlink_bin, "--version"]).stdout.split()[1]
    assert man_text.splitlines()[-1].split()[:2] == ["ostlink", version]
    for section in ("EXIT STATUS", "ENVIRONMENT", "FILES", "SECURITY", "LOGGING", "EXAMPLES"):
        assert re.search(rf"(?m)^{section}$", man_text), f"no {section} section"
    for name in ("USER", "HOME", "TMPDIR", "~/.ssh/authorized_keys", "~/.ssh/.authorized_keys.lock"):
        assert name in man_text


def bash_complete(words, cword=None):
    """What the bash completion offers for `words`, completing word `cword`
    (the last one by default)."""
    cword = len(words) - 1 if cword is None else cword
    script = (f"source {shlex.quote(str(BASH_COMPLETION))}\n"
              f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)})\n"
              f"COMP_CWORD={cword}\n"
              "_ostlink\n"
              'printf "%s\\n" "${COMPREPLY[@]}"\n')
    out = run(["bash", "--norc", "--noprofile", "-c", script]).stdout
    return sorted(line for line in out.splitlines() if line)


def test_bash_completes_what_help_lists(ostlink_bin):
    visible = [c for c in commands(ostlink_bin) if c not in HIDDEN_COMMANDS]
    assert bash_complete(["ostlink", ""]) == sorted(visible + ["help"])
    assert bash_complete(["ostlink", "--"]) == sorted(o for o in options(ostlink_bin) if o.startswith("--"))
    for command in commands(ostlink_bin):
        wanted = sorted(o for o in options(ostlink_bin, command) if o.startswith("--"))
        assert bash_complete(["ostlink", command, "--"]) == wanted, command
    # Each option may be given once, so one already given is not offered.
    assert "--ttl" not in bash_complete(["ostlink", "serve", "--ttl", "5", "--"])
    # A value is not completed as an option.
    assert bash_complete(["ostlink", "serve", "--ttl", "--"]) == []


@pytest.mark.parametrize("command,option", PATH_OPTIONS)
def test_bash_completes_file_names_for_paths(tmp_path, command, option):
    (tmp_path / "key.pub").write_text("")
    (tmp_path / "other").write_text("")
    prefix = str(tmp_path / "ke")
    assert bash_complete(["ostlink", command, option, prefix]) == [str(tmp_path / "key.pub")]
    # --option=value arrives as three words.
    assert bash_complete(["ostlink", command, option, "=", prefix]) == [str(tmp_path / "key.pub")]


def zsh_functions(text):
    return dict(re.findall(r"(?ms)^(_ostlink\w*)\(\) \{\n(.*?)^\}", text))


def test_zsh_completion_lists_what_help_lists(ostlink_bin):
    if shutil.which("zsh") is None:
        pytest.fail("zsh is not installed (scripts/install-deps installs it)")
    run(["zsh", "-n", str(ZSH_COMPLETION)])
    functions = zsh_functions(ZSH_COMPLETION.read_text())
    array = re.search(r"(?s)commands=\((.*?)\n\s*\)", functions["_ostlink"]).group(1)
    listed = re.findall(r"(?m)^\s+'(\w+):", array)
    assert sorted(listed) == sorted([c for c in commands(ostlink_bin) if c not in HIDDEN_COMMANDS] + ["help"])
    for command in commands(ostlink_bin):
        body = functions.get(f"_ostlink_{command}")
        assert body is not None, f"no zsh completion function for `ostlink {command}`"
        for option in options(ostlink_bin, command):
            assert re.search(rf"['{{,)]{re.escape(option)}[\[=}},]", body), f"zsh does not complete {command} {option}"
    for command, option in PATH_OPTIONS:
        assert re.search(rf"'(?:\([^)]*\))?{re.escape(option)}=\[[^]]*\]:[^:]*:_files'", functions[f"_ostlink_{command}"])


def rendered(width):
    page = os.environ.get("OSTLINK_MAN_PAGE")
    if not page:
        pytest.fail("OSTLINK_MAN_PAGE is not set: configure with the man page on (scdoc) and run through ctest")
    return run(["man", "-l", page], env=dict(os.environ, MANWIDTH=str(width), LC_ALL="C.UTF-8")).stdout


# At the widths people read it, no option name, path or command is broken
# across lines: no line ends inside a word at a hyphen (the "-" of
# --ssh-fingerprint or the "‐" groff adds when it hyphenates), and every
# numbered step's text starts in the column its continuation lines use.
@pytest.mark.parametrize("width", [80, 120])
def test_man_page_keeps_words_whole_and_steps_aligned(width):
    text = rendered(width)
    broken = [line for line in text.splitlines() if re.search(r"\S[-\u2010\u00ad]$", line)]
    assert not broken, f"lines broken inside a word at {width} columns: {broken}"
    steps = re.search(r"(?ms)^PAIRING STEPS\n(.*?)(?=^\S)", text).group(1).splitlines()
    numbered = [i for i, line in enumerate(steps) if re.match(r" +\d+\. ", line)]
    assert len(numbered) >= 3
    for i in numbered:
        first = re.match(r"( +\d+\. +)", steps[i]).end()
        following = steps[i + 1] if i + 1 < len(steps) else ""
        if following.strip() and not re.match(r" +\d+\. ", following):
            assert len(following) - len(following.lstrip()) == first, (steps[i], following)
    # An example is copied as one line: none wraps.
    examples = re.search(r"(?ms)^EXAMPLES\n(.*?)(?=^\S)", text).group(1).split("\n\n")
    wrapped = [e.strip() for e in examples if e.strip().startswith("ostlink ") and "\n" in e.strip()]
    assert not wrapped, f"examples wrapped at {width} columns: {wrapped}"
    # Preformatted blocks (the log examples) are not filled by man: they must
    # fit by themselves.
    too_long = [line for line in text.splitlines() if len(line) > width]
    assert not too_long, f"lines over {width} columns: {too_long}"


# The page carries the release's date, not the build's: two builds of one
# release give the same bytes.
def test_man_page_is_dated_by_the_release():
    page = os.environ.get("OSTLINK_MAN_PAGE")
    if not page:
        pytest.fail("OSTLINK_MAN_PAGE is not set: configure with the man page on (scdoc) and run through ctest")
    changelog = pathlib.Path(__file__).resolve().parent.parent / "doc" / "changelog"
    trailer = next(line for line in changelog.read_text().splitlines() if line.startswith(" -- "))
    released = email.utils.parsedate_to_datetime(trailer.split(">  ", 1)[1]).astimezone(datetime.timezone.utc)
    th = next(line for line in pathlib.Path(page).read_text().splitlines() if line.startswith(".TH "))
    assert shlex.split(th)[3] == released.strftime("%Y-%m-%d"), th


# The examples show the everyday commands, as they are typed.
def test_man_page_examples_cover_list_and_remove(ostlink_bin, man_text):
    examples = re.search(r"(?ms)^EXAMPLES\n(.*?)(?=^\S)", man_text).group(1)
    commands = [line.strip() for line in examples.splitlines() if line.strip().startswith("ostlink ")]
    assert "ostlink list" in commands and "ostlink list --json" in commands
    assert any(re.fullmatch(r"ostlink remove SHA256:[A-Za-z0-9+/]{43}", c) for c in commands), commands
    assert any(re.fullmatch(r"ostlink remove \"[^\"]+\".*", c) for c in commands), commands
    # inspect leaves the temporary key out; the page must not promise it.
    inspect = man_blocks(man_text)["inspect"]
    assert "<redacted>" in inspect


def enrolled_file(tmp_path):
    """An authorized_keys with one recorded device whose name has a space."""
    key = tmp_path / "k"
    run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(key)])
    ak = tmp_path / "authorized_keys"
    ak.write_text(key.with_suffix(".pub").read_text().strip() +
                  " ostlink:v1,date=2026-12-16T10:19:12Z,name=My%20Pixel\n")
    public = key.with_suffix(".pub").read_text().split()[1]
    import base64
    import hashlib
    fingerprint = "SHA256:" + base64.b64encode(hashlib.sha256(base64.b64decode(public)).digest()).decode().rstrip("=")
    return ak, fingerprint


# remove <TAB> offers what `list --json` shows: fingerprints and recorded
# names (quoted for the shell), filtered by what is typed.
def test_remove_completes_recorded_selectors(ostlink_bin, tmp_path):
    ak, fingerprint = enrolled_file(tmp_path)
    words = [str(ostlink_bin), "remove", "--authorized-keys", str(ak)]
    assert bash_complete(words + [""]) == sorted(["My\\ Pixel", fingerprint])
    assert bash_complete(words + ["SHA"]) == [fingerprint]
    if shutil.which("zsh") is None:
        pytest.fail("zsh is not installed (scripts/install-deps installs it)")
    # The zsh function, with compadd replaced by a printer of what it is given.
    script = (f"source {shlex.quote(str(ZSH_COMPLETION))} 2>/dev/null\n"
              "compadd() { print -rl -- ${(P)2} }\n"
              f"words=(remove --authorized-keys {shlex.quote(str(ak))} '')\n"
              "_ostlink_selectors\n")
    env = dict(os.environ, PATH=f"{pathlib.Path(ostlink_bin).parent}:{os.environ['PATH']}")
    out = run(["zsh", "-f", "-c", script], env=env).stdout
    assert sorted(out.splitlines()) == sorted(["My Pixel", fingerprint])


# Every member that list --json prints is described in JSON OUTPUT.
def test_man_page_documents_every_json_member(ostlink_bin, man_text, tmp_path):
    keys = tmp_path / "authorized_keys"
    keys.write_text("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX phone\nbad line\n")
    keys.chmod(0o600)
    out = run([ostlink_bin, "list", "--json", "--authorized-keys", str(keys)]).stdout
    rows = json.loads(out)
    section = re.search(r"(?ms)^JSON OUTPUT\n(.*?)(?=^\S)", man_text).group(1)
    described = set(re.findall(r"(?m)^ {7}(\w+)$", section))
    members = {name for row in rows for name in row}
    assert members <= described, f"JSON members not in the man page: {sorted(members - described)}"
