# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""The program as users get it: `cmake --install` into a DESTDIR and `make
uninstall` out of it, the .deb that CPack makes from this build tree (packed
under a strict umask, checked by lintian and hardening-check), and (as root)
that package installed with dpkg, used for a whole pairing and purged again."""

import gzip
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "serve"))

from serve_window import Phone, Window, assert_enrolled  # noqa: E402

TIMEOUT = 300  # seconds; packaging strips and compresses a large binary
PACKAGE = "ostlink"
INSTALLED_BIN = pathlib.Path("/usr/bin/ostlink")
ROOT = pathlib.Path(__file__).resolve().parent.parent
# Everything the package installs, below /usr.
PACKAGE_FILES = ["bin/ostlink", "share/man/man1/ostlink.1.gz", "share/doc/ostlink/copyright",
                 "share/doc/ostlink/changelog.gz", "share/bash-completion/completions/ostlink"]
# The umask of a careful packager: nothing it creates is readable by others.
STRICT_UMASK = 0o077


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT, check=True, **kwargs)


def under_strict_umask():
    os.umask(STRICT_UMASK)


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run this test through ctest")
    return value


def has_debug_info(binary):
    return ".debug_info" in run(["readelf", "-S", "-W", binary]).stdout


def version_of(binary):
    return run([binary, "--version"]).stdout.split()[1]


def tree(top):
    """Every path under `top` (files and directories), relative to it."""
    return sorted(str(p.relative_to(top)) for p in top.rglob("*"))


def assert_modes(entries):
    """`entries` maps a name to its mode: directories and the program 0755,
    everything else 0644."""
    wrong = {name: oct(mode) for name, mode in entries.items()
             if mode != (0o755 if name.endswith("/") or name.endswith("bin/ostlink") else 0o644)}
    assert not wrong, f"modes that are not 0755 for directories and the program, 0644 for files: {wrong}"


# Where each shell and man look under the prefix; zsh's place depends on it.
# Installed under a strict umask, every mode is still the usual one, and
# `make uninstall` takes out exactly what was put in: what was there before
# stays, down to the directories.
@pytest.mark.parametrize("prefix,zsh_dir", [("/usr", "share/zsh/vendor-completions"),
                                            ("/usr/local", "share/zsh/site-functions")])
def test_install_into_destdir_and_uninstall(tmp_path, ostlink_bin, prefix, zsh_dir):
    build = setting("OSTLINK_BUILD_DIR")
    root = tmp_path / "root"
    top = root / prefix.lstrip("/")
    (top / "bin").mkdir(parents=True)
    (top / "bin/other-tool").write_text("#!/bin/sh\n")
    (top / "share/man/man1").mkdir(parents=True)
    (top / "share/man/man1/other-tool.1.gz").write_bytes(b"")
    before = tree(root)
    env = dict(os.environ, DESTDIR=str(root))
    run([setting("OSTLINK_CMAKE"), "--install", build, "--prefix", prefix, "--strip"], env=env,
        preexec_fn=under_strict_umask)
    installed = sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_file() and "other-tool" not in p.name)
    assert installed == sorted(PACKAGE_FILES + [f"{zsh_dir}/_ostlink"])
    assert_modes({str(p.relative_to(root)) + ("/" if p.is_dir() else ""): p.stat().st_mode & 0o7777
                  for p in root.rglob("*") if str(p.relative_to(root)) not in before})
    assert version_of(top / "bin/ostlink") == version_of(ostlink_bin)
    assert not has_debug_info(top / "bin/ostlink")
    man_page = top / "share/man/man1/ostlink.1.gz"
    assert gzip.decompress(man_page.read_bytes()) == pathlib.Path(setting("OSTLINK_MAN_PAGE")).read_bytes()
    rendered = run(["man", "-l", man_page], env=dict(os.environ, MANWIDTH="80"))
    assert rendered.stdout.startswith("ostlink(1)")

    run(["make", "-s", "-C", ROOT, "uninstall", f"RELEASE={build}", f"PREFIX={prefix}", f"DESTDIR={root}"])
    after = tree(root)
    assert not [p for p in after if "ostlink" in p], after
    # Directories the install made for shared places (completions, share/doc)
    # stay: other programs install there too.
    assert set(before) <= set(after)
    assert not (top / "share/doc/ostlink").exists()


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is missing: this is no Debian machine, and the package is for Debian")
    out = tmp_path_factory.mktemp("package")
    config = pathlib.Path(setting("OSTLINK_BUILD_DIR")) / "CPackConfig.cmake"
    run([setting("OSTLINK_CPACK"), "-G", "DEB", "--config", config, "-B", out], preexec_fn=under_strict_umask)
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


# Two packages made of one build are the same bytes: every date in them is the
# release's, none is the time cpack ran.
def test_package_is_reproducible(deb, tmp_path):
    config = pathlib.Path(setting("OSTLINK_BUILD_DIR")) / "CPackConfig.cmake"
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    run([setting("OSTLINK_CPACK"), "-G", "DEB", "--config", config, "-B", tmp_path], preexec_fn=under_strict_umask,
        env=env)
    again = list(tmp_path.glob("*.deb"))
    assert len(again) == 1 and again[0].read_bytes() == deb.read_bytes()


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def packages_of_linked_libraries(binary):
    """The Debian package of every shared library the binary names (its
    NEEDED entries), found by asking dpkg who owns the file ldd resolves."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", "-W", binary]).stdout)
    libraries = run(["ldd", binary]).stdout
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", libraries, re.M))
    # The dynamic loader is listed by its path alone.
    resolved |= {os.path.basename(p): p for p in re.findall(r"^\s*(/\S+) \(0x", libraries, re.M)}
    owners = set()
    for name in needed:
        path = resolved[name]
        found = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True, timeout=TIMEOUT)
        if found.returncode != 0:  # /lib and /usr/lib are one directory on merged-/usr systems
            found = run(["dpkg", "-S", os.path.realpath(path)])
        owners.add(found.stdout.split(":")[0])
    return owners


# The package is named as Debian names it, depends on the packages of every
# library the binary links plus the SSH client, and ships a stripped binary,
# the man page and both completions.
def test_package_fields_and_contents(deb, ostlink_bin):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    version = version_of(ostlink_bin)
    assert deb.name == f"{PACKAGE}_{version}_{arch}.deb"
    assert (field(deb, "Package"), field(deb, "Version"), field(deb, "Architecture")) == (PACKAGE, version, arch)
    depends = {re.split(r"[ (]", d.strip())[0] for d in field(deb, "Depends").split(",")}
    wanted = packages_of_linked_libraries(ostlink_bin) | {"openssh-client"}
    assert wanted <= depends, f"Depends lacks {wanted - depends}"
    assert field(deb, "Recommends") == "openssh-server, curl"
    listing = run(["dpkg-deb", "-c", deb]).stdout
    files = sorted(re.findall(r" \./(\S*[^/\s])$", listing, re.M))
    assert files == sorted([f"usr/{f}" for f in PACKAGE_FILES] + ["usr/share/zsh/vendor-completions/_ostlink"])
    assert not has_debug_info(unpacked(deb) / "usr/bin/ostlink")


def unpacked(deb):
    target = deb.parent / "unpacked"
    if not target.exists():
        run(["dpkg-deb", "-x", deb, target])
    return target


def tar_modes(listing):
    """Name to mode from a `tar tv` listing (as dpkg-deb -c prints it)."""
    modes = {}
    for line in listing.splitlines():
        perms, name = line.split()[0], line.split()[-1]
        bits = 0
        for i, c in enumerate(perms[1:10]):
            if c != "-":
                bits |= 1 << (8 - i)
        modes[name.removeprefix("./")] = bits
    return modes


# Packed under umask 077, every entry of the package has the mode Debian
# expects: directories and the program 0755, other files 0644; the control
# files (control, md5sums) 0644.
def test_package_modes_do_not_follow_the_umask(deb):
    data = tar_modes(run(["dpkg-deb", "-c", deb]).stdout)
    assert len(data) > len(PACKAGE_FILES)
    assert_modes(data)
    control = subprocess.run(f"dpkg-deb --ctrl-tarfile {deb} | tar tvf -", shell=True, capture_output=True,
                             text=True, timeout=TIMEOUT, check=True).stdout
    control_modes = {name: mode for name, mode in tar_modes(control).items() if name}
    assert control_modes and all(mode == 0o644 for mode in control_modes.values()), control_modes


# The licence and the history where Debian looks for them: a machine-readable
# copyright file that names the licence of every library compiled into the
# program from its headers, and a changelog whose newest entry is this version.
def test_package_carries_copyright_and_changelog(deb, ostlink_bin):
    doc = unpacked(deb) / "usr/share/doc" / PACKAGE
    copyright_text = (doc / "copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
    assert re.search(r"(?m)^Files: \*\nCopyright: The ostlink authors\nLicense: Apache-2\.0$", copyright_text)
    assert "/usr/share/common-licenses/Apache-2.0" in copyright_text
    assert (ROOT / "LICENSE").read_text() == pathlib.Path("/usr/share/common-licenses/Apache-2.0").read_text()
    # Header-only (or header-heavy) libraries leave their code in the binary:
    # each one the sources include must be named with its licence.
    compiled_in = {"asio/": ("asio", "BSL-1.0"), "nlohmann/": ("nlohmann-json", "Expat"),
                   "fmt/": ("fmt", "Expat with embedded exception"), "CLI/": ("CLI11", "BSD-3-clause")}
    included = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        included |= set(re.findall(r"(?m)^#include <(\w+/)", source.read_text()))
    for prefix, (name, licence) in compiled_in.items():
        if prefix in included:
            assert name in copyright_text, f"{name} is compiled in but not named in the copyright file"
            assert re.search(rf"(?m)^License: {re.escape(licence)}$", copyright_text), \
                f"the licence of {name} ({licence}) is not in the copyright file"
    changelog = gzip.decompress((doc / "changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"{PACKAGE} ({version_of(ostlink_bin)}) "), changelog.splitlines()[0]


# A sanitizer build leaves Debian's hardening out on purpose (the sanitizers
# do not go with fortify and the stack protector): only the plain build can
# show it.
def sanitized():
    return os.environ.get("OSTLINK_SANITIZED") == "1"


# lintian, as Debian's archive runs it, finds no error and no warning, and
# none of the hints about hardening or sections Debian strips.
def test_lintian_is_clean(deb):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is not installed (scripts/install-deps installs it)")
    out = subprocess.run(["lintian", "--display-info", deb], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    tags = [line for line in out.stdout.splitlines() if re.match(r"[EWI]: ", line)]
    bad = [t for t in tags if t[0] in "EW" or ("hardening-" in t and not sanitized()) or "unneeded-section" in t]
    assert not bad, "\n".join(tags)
    assert out.returncode == 0, out.stdout + out.stderr


# The program is built as Debian hardens its packages.
def test_program_is_hardened(deb):
    if sanitized():
        pytest.skip("a sanitizer build is not hardened; the plain build's run of this test checks it")
    if shutil.which("hardening-check") is None:
        pytest.skip("hardening-check is not installed (package devscripts; scripts/install-deps installs it)")
    out = subprocess.run(["hardening-check", unpacked(deb) / "usr/bin/ostlink"], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=TIMEOUT).stdout
    for feature in ("Position Independent Executable", "Stack protected", "Fortify Source functions",
                    "Read-only relocations", "Immediate binding", "Stack clash protection"):
        assert re.search(rf"(?m)^ {feature}: yes", out), out
    sections = run(["readelf", "-S", "-W", unpacked(deb) / "usr/bin/ostlink"]).stdout
    assert ".comment" not in sections


def dpkg_status():
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE], capture_output=True, text=True,
                       timeout=TIMEOUT)
    return r.stdout if r.returncode == 0 else ""


# Installed with dpkg, the package pairs a phone on a private sshd with the
# forced command pointing at /usr/bin/ostlink, and removing it leaves the
# machine as it was.
def test_installed_package_pairs_and_goes_away(deb, tmp_path, sshd):
    if os.geteuid() != 0:
        pytest.skip("installing a package needs root")
    if dpkg_status() and "not-installed" not in dpkg_status():
        pytest.skip(f"{PACKAGE} is already installed here ({dpkg_status()}); it is not replaced by a test")
    if INSTALLED_BIN.exists():
        pytest.skip(f"{INSTALLED_BIN} exists outside any test package; it is not overwritten by a test")
    run(["dpkg", "-i", deb])
    try:
        assert "install ok installed" in dpkg_status()
        w = Window(INSTALLED_BIN, tmp_path, authorized_keys=sshd.authorized_keys, host_port=sshd.port)
        phone = Phone(INSTALLED_BIN, tmp_path)
        try:
            w.popen()
            assert f"command=\"'{INSTALLED_BIN}' exchange --socket " in w.restricted_line()
            req = phone.request(w.code())
            assert w.wait_exit() == 0, w.stderr()
            out, err = req.communicate(timeout=TIMEOUT)
            assert req.returncode == 0 and re.fullmatch(r"The host should show the code \d{3}-\d{3}\.\n", err)
            assert out.startswith("Enrollment approved: ")
            assert_enrolled(sshd.authorized_keys.read_text(), phone.public_line)
            w.assert_nothing_left()
        finally:
            phone.stop()
            w.stop()
        # man finds the page by name; bash finds the completion where it looks.
        page = run(["man", "ostlink"], env=dict(os.environ, MANWIDTH="80")).stdout
        assert page.startswith("ostlink(1)")
        completion = run(["bash", "--norc", "--noprofile", "-c",
                          "source /usr/share/bash-completion/completions/ostlink && "
                          "COMP_WORDS=(ostlink li) COMP_CWORD=1 && _ostlink && echo \"${COMPREPLY[@]}\""]).stdout
        assert completion.split() == ["list"]
        assert pathlib.Path("/usr/share/zsh/vendor-completions/_ostlink").is_file()
    finally:
        run(["dpkg", "--purge", PACKAGE])
    assert not dpkg_status() or "not-installed" in dpkg_status()
    left = [f for f in ["/usr/bin/ostlink", "/usr/share/zsh/vendor-completions/_ostlink", "/usr/share/doc/ostlink"]
            + [f"/usr/{f}" for f in PACKAGE_FILES] if os.path.lexists(f)]
    assert not left, f"left after dpkg --purge: {left}"


# The Maintainer field is set at configure time: outright, or from Debian's
# DEBFULLNAME and DEBEMAIL; one that is no "Name <address>" with a real mail
# host stops the configuration.
@pytest.mark.parametrize("args,env,wanted", [
    (["-DOSTLINK_MAINTAINER=Jane Doe <jane@example.net>"], {}, "Jane Doe <jane@example.net>"),
    ([], {"DEBFULLNAME": "Ann Packer", "DEBEMAIL": "ann@example.com"}, "Ann Packer <ann@example.com>"),
    (["-DOSTLINK_MAINTAINER=ostlink maintainers <ostlink@localhost>"], {}, None),
    (["-DOSTLINK_MAINTAINER=jane@example.net"], {}, None),
])
def test_maintainer_is_set_at_configure_time(tmp_path, args, env, wanted):
    configured = subprocess.run([setting("OSTLINK_CMAKE"), "-S", ROOT, "-B", tmp_path / "b", "-DBUILD_TESTING=OFF",
                                 "-DOSTLINK_MAN_PAGE=OFF", *args], capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=TIMEOUT,
                                env={k: v for k, v in os.environ.items() if not k.startswith("DEB")} | env)
    if wanted is None:
        assert configured.returncode != 0 and "OSTLINK_MAINTAINER must read" in configured.stderr
        return
    assert configured.returncode == 0, configured.stderr
    config = (tmp_path / "b" / "CPackConfig.cmake").read_text()
    assert f'set(CPACK_PACKAGE_CONTACT "{wanted}")' in config
