"""The program as users get it: `cmake --install` into a DESTDIR, the .deb that
CPack makes from this build tree, and (as root) that package installed with
dpkg, used for a whole pairing and removed again."""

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


def run(args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT, check=True, **kwargs)


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.fail(f"{name} is not set; run this test through ctest")
    return value


def has_debug_info(binary):
    return ".debug_info" in run(["readelf", "-S", "-W", binary]).stdout


def version_of(binary):
    return run([binary, "--version"]).stdout.split()[1]


# Where each shell and man look under the prefix; zsh's place depends on it.
@pytest.mark.parametrize("prefix,zsh_dir", [("/usr", "share/zsh/vendor-completions"),
                                            ("/usr/local", "share/zsh/site-functions")])
def test_install_into_destdir(tmp_path, ostlink_bin, prefix, zsh_dir):
    build = setting("OSTLINK_BUILD_DIR")
    root = tmp_path / "root"
    run([setting("OSTLINK_CMAKE"), "--install", build, "--prefix", prefix, "--strip"],
        env=dict(os.environ, DESTDIR=str(root)))
    top = root / prefix.lstrip("/")
    installed = sorted(str(p.relative_to(top)) for p in top.rglob("*") if p.is_file())
    assert installed == sorted(["bin/ostlink", "share/man/man1/ostlink.1",
                                "share/bash-completion/completions/ostlink", f"{zsh_dir}/_ostlink"])
    assert version_of(top / "bin/ostlink") == version_of(ostlink_bin)
    assert not has_debug_info(top / "bin/ostlink")
    assert (top / "share/man/man1/ostlink.1").read_bytes() == pathlib.Path(setting("OSTLINK_MAN_PAGE")).read_bytes()
    rendered = run(["man", "-l", top / "share/man/man1/ostlink.1"], env=dict(os.environ, MANWIDTH="80"))
    assert rendered.stdout.startswith("ostlink(1)")


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    if shutil.which("dpkg-deb") is None:
        pytest.skip("dpkg-deb is missing: this is no Debian machine, and the package is for Debian")
    out = tmp_path_factory.mktemp("package")
    config = pathlib.Path(setting("OSTLINK_BUILD_DIR")) / "CPackConfig.cmake"
    run([setting("OSTLINK_CPACK"), "-G", "DEB", "--config", config, "-B", out])
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, debs
    return debs[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def packages_of_linked_libraries(binary):
    """The Debian package of every shared library the binary names (its
    NEEDED entries), found by asking dpkg who owns the file ldd resolves."""
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", run(["readelf", "-d", "-W", binary]).stdout)
    resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", binary]).stdout, re.M))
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
    assert files == sorted(["usr/bin/ostlink", "usr/share/man/man1/ostlink.1",
                            "usr/share/bash-completion/completions/ostlink",
                            "usr/share/zsh/vendor-completions/_ostlink"])
    unpacked = deb.parent / "unpacked"
    run(["dpkg-deb", "-x", deb, unpacked])
    assert not has_debug_info(unpacked / "usr/bin/ostlink")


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
            assert (req.returncode, err) == (0, "")
            assert out.startswith("Enrollment approved: ")
            assert_enrolled(sshd.authorized_keys.read_text(), phone.public_line)
            w.assert_nothing_left()
        finally:
            phone.stop()
            w.stop()
    finally:
        run(["dpkg", "--purge", PACKAGE])
    assert "install ok installed" not in dpkg_status()
    assert not INSTALLED_BIN.exists()
    assert not pathlib.Path("/usr/share/man/man1/ostlink.1").exists()
