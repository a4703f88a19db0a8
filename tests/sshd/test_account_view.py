# Copyright The ostlink authors
# SPDX-License-Identifier: Apache-2.0
"""sshd's view of an account: our reading of an sshd_config (Include, Match,
first value wins, the algorithm forms) must give the same files and settings
as sshd's own `sshd -T` for the same files and connection, on the system's
sshd and on old and new releases built from OPENSSH_SOURCES."""

import grp
import json
import os
import pwd
import shutil
import subprocess

import pytest

import sshd_fixture

USER = sshd_fixture.current_user()
GROUP = grp.getgrgid(pwd.getpwnam(USER).pw_gid).gr_name
LPORT = 2222
# The fields both readers fill; where the view came from differs on purpose.
FIELDS = ("files", "authorized_keys_command", "authorized_keys_command_user", "trusted_user_ca_keys",
          "revoked_keys", "pubkey_authentication", "accepted_algorithms", "required_rsa_size", "use_dns",
          "strict_modes", "max_auth_tries", "pubkey_auth_options")


def releases():
    builds, why = sshd_fixture.openssh_builds(["8.0p1", "8.4p1", "10.2p1"])
    others = [(b.name, str(b.sshd), b.release) for b in builds] or [
        pytest.param("other releases", None, None, marks=pytest.mark.skip(reason=why))]
    return [("system", sshd_fixture.SSHD, sshd_fixture.SYSTEM_RELEASE)] + others


# (why, sshd_config, {included file: text}, first release that takes it).
# {dir} is the case's folder, {algs} the release's name of the algorithm
# setting; the others name the account and the connection.
CASES = [
    ("nothing set: the built-in defaults", "", {}, None),
    ("three files, %h %u %% and a relative one",
     "AuthorizedKeysFile .ssh/authorized_keys %h/.ssh/keys /etc/ssh/keys/%u /srv/100%%/%u\n", {}, None),
    ("none among the files is left out", "AuthorizedKeysFile none .ssh/other\n", {}, None),
    ("~ names the home of the user sshd runs as", "AuthorizedKeysFile ~/keys/%u ~root/more\n", {}, None),
    ("a Match User block overrides the file's value",
     "AuthorizedKeysFile .ssh/a\nMatch User {user}\n  AuthorizedKeysFile .ssh/b .ssh/c\n", {}, None),
    ("a Match block for another account does not apply",
     "Match User someone-else\n  PubkeyAuthentication no\n  MaxAuthTries 1\n", {}, None),
    ("negation and wildcards in the user list",
     "Match User !someone-else,{user}*\n  MaxAuthTries 2\nMatch User *,!{user}\n  MaxAuthTries 3\n", {}, None),
    ("the first value wins, in the file and among Match blocks",
     "MaxAuthTries 5\nMaxAuthTries 7\nMatch Address 127.0.0.0/8\n  MaxAuthTries 9\nMatch all\n  MaxAuthTries 11\n",
     {}, None),
    ("the first AuthorizedKeysFile line wins; a comment after Match all",
     "AuthorizedKeysFile .ssh/a\nAuthorizedKeysFile .ssh/b\nMatch all # everyone\n  MaxAuthTries 4\n", {}, None),
    ("another LocalPort, an IPv6 network", "Match LocalPort 1\n  MaxAuthTries 1\n"
     "Match Address ::1,fe80::/10\n  PubkeyAuthentication no\n", {}, None),
    ("Address with a negated entry, LocalPort and LocalAddress",
     "Match Address !127.0.0.1,* LocalPort {lport}\n  PubkeyAuthentication no\n"
     "Match LocalAddress 127.0.0.1 LocalPort {lport}\n  RevokedKeys /etc/ssh/revoked\n", {}, None),
    ("Group and Host (the address under UseDNS no)",
     "Match Group {group}\n  AuthorizedKeysCommand /bin/echo %u %f\n  AuthorizedKeysCommandUser nobody\n"
     "Match Host 127.0.0.*\n  TrustedUserCAKeys /etc/ssh/ca.pub\n", {}, None),
    ("keywords in any case, = between keyword and value, quotes",
     "maxauthtries=4\nPUBKEYAUTHENTICATION Yes\nStrictModes \"no\"\nAuthorizedKeysFile \".ssh/q\" x\n", {}, None),
    ("algorithms added with +", "{algs} +ssh-dss\n", {}, None),
    ("algorithms taken away with - and a pattern", "{algs} -ecdsa-sha2-*,ssh-rsa*\n", {}, None),
    ("an explicit list with patterns", "{algs} ssh-ed25519,rsa-sha2-*\n", {}, None),
    ("algorithms put first with ^", "{algs} ^ssh-rsa,ssh-ed25519\n", {}, (8, 2)),
    ("a Match block's algorithms", "Match User {user}\n  {algs} -ssh-ed25519*\n", {}, None),
    ("RequiredRSASize and PubkeyAuthOptions in a Match block",
     "Match User {user}\n  RequiredRSASize 3072\n  PubkeyAuthOptions verify-required touch-required\n", {}, (9, 1)),
    ("an Include glob; a Match block ends with the file that opened it",
     "Include {dir}/conf.d/*.conf\nMaxAuthTries 3\n",
     {"conf.d/10-a.conf": "Match User someone-else\n  PubkeyAuthentication no\n",
      "conf.d/20-b.conf": "RevokedKeys /etc/ssh/revoked\nMaxAuthTries 8\n",
      "conf.d/not-matched.txt": "MaxAuthTries 1\n"}, (8, 2)),
    ("an Include inside a Match block that applies",
     "Match User {user}\n  Include {dir}/in-match.conf\nMatch all\n  StrictModes no\n",
     {"in-match.conf": "AuthorizedKeysFile /etc/ssh/keys/%u\nMatch all\n  MaxAuthTries 2\n"}, (8, 2)),
    ("an Include inside a Match block that does not apply",
     "Match User someone-else\n  Include {dir}/never.conf\n",
     {"never.conf": "Match all\n  MaxAuthTries 1\n  AuthorizedKeysFile /never\n"}, (8, 2)),
    ("an Include that matches no file", "Include {dir}/absent/*.conf\nUseDNS yes\n", {}, (8, 2)),
]


def _text(template: str, folder, release) -> str:
    algs = "PubkeyAcceptedAlgorithms" if release >= (8, 5) else "PubkeyAcceptedKeyTypes"
    return template.format(dir=folder, user=USER, group=GROUP, lport=LPORT, algs=algs)


def _case_files(folder, config, included, release, host_key):
    folder.mkdir()
    for name, text in included.items():
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(_text(text, folder, release))
    main = folder / "sshd_config"
    main.write_text(f"HostKey {host_key}\n" + _text(config, folder, release))
    return main


def _view(command, stdin=None):
    r = subprocess.run(command, input=stdin, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, f"{command}: {r.stderr}"
    return json.loads(r.stdout)


@pytest.mark.parametrize("name,sshd,release", releases(), ids=lambda v: v if isinstance(v, str) else None)
def test_config_reading_agrees_with_sshd(tmp_path, testkit_bin, name, sshd, release):
    host_key = tmp_path / "host_key"
    subprocess.run(["ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-f", str(host_key)], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)
    version = f"{release[0]}.{release[1]}"
    spec = f"user={USER},host=127.0.0.1,addr=127.0.0.1,laddr=127.0.0.1,lport={LPORT}"
    differences = []
    for i, (why, config, included, since) in enumerate(CASES):
        if since and release < since:
            continue
        if release >= (10, 0) and "+ssh-dss" in config:
            continue  # no DSA at all from 10.0: sshd refuses the line
        if "~" in config and os.geteuid() != 0:
            continue  # sshd -T expands ~ for whoever runs it; the real sshd is root
        main = _case_files(tmp_path / f"case{i}", config, included, release, host_key)
        told = subprocess.run([sshd, "-T", "-C", spec, "-f", str(main)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=30)
        assert told.returncode == 0, f"{why}: sshd -T refused the case: {told.stderr}"
        by_sshd = _view([str(testkit_bin), "test-output-view", USER, version], told.stdout)
        by_us = _view([str(testkit_bin), "config-view", str(main), USER, "127.0.0.1", "127.0.0.1", str(LPORT), version])
        for field in FIELDS:
            if by_sshd[field] != by_us[field]:
                differences.append(f"{why}: {field}: sshd {by_sshd[field]!r}, ours {by_us[field]!r}")
        assert by_us["warnings"] == [], f"{why}: {by_us['warnings']}"
    assert differences == []


def _learned(testkit_bin, port="-", config="-", session="-"):
    return _view([str(testkit_bin), "learned-view", USER, str(port), str(config), session])


def discovery_releases():
    builds, why = sshd_fixture.openssh_builds(["8.0p1", "10.2p1"])
    return [None] + (builds or [pytest.param(None, marks=pytest.mark.skip(reason=why), id="other releases")])


# Which sshd: the one listening on the port (found by its socket, not the one
# in /usr/sbin), its release from `sshd -V` (8.0 says it in its usage text),
# and its own -T as the source; the port comes from --ssh-port or from the
# current session's SSH_CONNECTION, and a named port wins over the session's.
# Without --sshd-config, the file it was started with (-f) is read, and the
# settings of its -o win over the file's.
@pytest.mark.parametrize("build", discovery_releases(), ids=lambda b: b.name if b else "system")
def test_discovery_asks_the_sshd_on_the_port(tmp_path, testkit_bin, build, platform):
    # macOS does not say which process listens on a port: there the sshd at
    # its usual place is asked, with the configuration named, and the
    # listener's own -f and -o stay unknown.
    told = platform == "linux"
    if not told and build is not None:
        pytest.skip("macOS does not tell which sshd listens on a port; the one at its usual place is asked")
    server = sshd_fixture.start_sshd(tmp_path, build=build, args=["-o", "MaxAuthTries=3"], config=[
        "MaxAuthTries 5", "Match User " + USER, "  AuthorizedKeysFile .ssh/one %h/.ssh/two /etc/ssh/keys/%u"])
    try:
        home = pwd.getpwnam(USER).pw_dir
        files = [f"{home}/.ssh/one", f"{home}/.ssh/two", f"/etc/ssh/keys/{USER}"]
        session = f"127.0.0.1 50000 127.0.0.1 {server.port}"
        ways = [("--ssh-port", _learned(testkit_bin, server.port, server.config_path)),
                ("SSH_CONNECTION", _learned(testkit_bin, "-", server.config_path, session)),
                ("--ssh-port over a session on another port",
                 _learned(testkit_bin, server.port, server.config_path, "192.0.2.1 50000 192.0.2.2 22"))]
        if told:
            ways.append(("the listener's own -f", _learned(testkit_bin, server.port)))
        for why, view in ways:
            assert view["config"] == str(server.config_path), why
            assert view["sshd"] == server.sshd, why
            assert view["release"] == f"OpenSSH {server.release[0]}.{server.release[1]}", why
            assert view["source"] == f"sshd -T of {server.sshd}", why
            assert (view["files"], view["max_auth_tries"], view["port"]) == (files, 3 if told else 5, server.port), why
            assert view["warnings"] == [], why
    finally:
        server.stop()


# sshd -T cannot run (its host key is gone): the file is read instead, and
# said to be the source (with what it cannot judge); a configuration that
# cannot be read leaves the release's defaults, with a warning rather than
# silence.
def test_discovery_falls_back_to_the_file_then_the_defaults(tmp_path, testkit_bin):
    server = sshd_fixture.start_sshd(tmp_path, config=["AuthorizedKeysFile %h/.ssh/only", "RequiredRSASize 3072"])
    try:
        broken = tmp_path / "no_host_key_config"
        broken.write_text("HostKey /nonexistent/key\nAuthorizedKeysFile %h/.ssh/only\nRequiredRSASize 3072\n")
        view = _learned(testkit_bin, server.port, broken)
        home = pwd.getpwnam(USER).pw_dir
        assert (view["source"], view["files"], view["required_rsa_size"]) == (str(broken), [f"{home}/.ssh/only"], 3072)
        if os.geteuid() == 0:
            assert [w for w in view["warnings"] if "-T" in w and "instead" in w], view["warnings"]
        # Under UseDNS yes a Match Host is judged by a name we do not look up: said.
        broken.write_text("HostKey /nonexistent/key\nUseDNS yes\nMatch Host 127.*\n  MaxAuthTries 2\n")
        view = _learned(testkit_bin, server.port, broken)
        assert view["max_auth_tries"] == 2
        assert [w for w in view["warnings"] if "UseDNS yes" in w], view["warnings"]
        missing = tmp_path / "absent_config"
        view = _learned(testkit_bin, server.port, missing)
        assert view["source"] == "the built-in defaults of OpenSSH 9.2"
        assert view["files"] == [f"{home}/.ssh/authorized_keys", f"{home}/.ssh/authorized_keys2"]
        assert len(view["warnings"]) == 1 and str(missing) in view["warnings"][0], view["warnings"]
    finally:
        server.stop()


# This host's own configuration (Debian's, with its Include of
# sshd_config.d) read both ways; sshd -T needs the host keys, so root.
def test_system_configuration_agrees_with_sshd(testkit_bin):
    if os.geteuid() != 0:
        pytest.skip("sshd -T of the system configuration reads the host keys: root only")
    config = "/etc/ssh/sshd_config"
    if not os.access(config, os.R_OK):
        pytest.skip(f"{config} is not there")
    spec = f"user={USER},host=127.0.0.1,addr=127.0.0.1,laddr=127.0.0.1,lport=22"
    told = subprocess.run([sshd_fixture.SSHD, "-T", "-C", spec, "-f", config], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=30)
    if told.returncode != 0:
        pytest.skip(f"sshd -T refuses this host's configuration: {told.stderr.strip()}")
    by_sshd = _view([str(testkit_bin), "test-output-view", USER, "9.2"], told.stdout)
    by_us = _view([str(testkit_bin), "config-view", config, USER, "127.0.0.1", "127.0.0.1", "22", "9.2"])
    assert {f: by_us[f] for f in FIELDS} == {f: by_sshd[f] for f in FIELDS}


class _CopiedSshd:
    """The system's sshd copied where others could replace it (under /tmp)."""

    def __init__(self, folder):
        (folder / "bin").mkdir()
        self.sshd = folder / "bin" / "sshd"
        shutil.copy(sshd_fixture.SSHD, self.sshd)
        os.chmod(self.sshd, 0o775)
        self.release = sshd_fixture.SYSTEM_RELEASE
        self.name = "copied sshd"


# A listener that another user could have planted is never run (not even its
# -V): the view is of the installed sshd, and says which listener it passed.
def test_discovery_does_not_run_a_listener_others_could_replace(tmp_path, testkit_bin, platform):
    copied = _CopiedSshd(tmp_path)
    server = sshd_fixture.start_sshd(tmp_path, build=copied)
    try:
        view = _learned(testkit_bin, server.port, server.config_path)
        assert view["sshd"] == sshd_fixture.SSHD
        if platform == "macos":  # which process listens is not told there, so there is no listener to pass
            assert not [w for w in view["warnings"] if str(copied.sshd) in w], view["warnings"]
            return
        assert [w for w in view["warnings"] if str(copied.sshd) in w and "not run" in w], view["warnings"]
    finally:
        server.stop()


# sshd -T prints file names joined by spaces; a name with a space in it is
# still one name in the view (and a single-valued name stays whole).
def test_names_with_spaces_survive_sshd_test_output(tmp_path, testkit_bin):
    server = sshd_fixture.start_sshd(tmp_path, config=[
        "Match all", '  AuthorizedKeysFile "/etc/ssh/keys dir/%u" .ssh/x',
        '  TrustedUserCAKeys "/etc/ssh/ca keys.pub"'])
    try:
        view = _learned(testkit_bin, server.port, server.config_path)
        home = pwd.getpwnam(USER).pw_dir
        assert view["source"].startswith("sshd -T of ")
        assert view["files"] == [f"/etc/ssh/keys dir/{USER}", f"{home}/.ssh/x"]
        assert view["trusted_user_ca_keys"] == "/etc/ssh/ca keys.pub"
    finally:
        server.stop()


# Without --ssh-port or a session, the port is the configuration's: a Port
# line, or the port a ListenAddress names itself.
def test_port_from_the_configuration(tmp_path, testkit_bin):
    server = sshd_fixture.start_sshd(tmp_path)
    try:
        for why, lines in (("Port", f"Port {server.port}\n"),
                           ("ListenAddress with a port", f"ListenAddress 127.0.0.1:{server.port}\n")):
            config = tmp_path / "named_port_config"
            config.write_text(f"HostKey {server.dir / 'ssh_host_ed25519_key'}\n{lines}")
            view = _learned(testkit_bin, "-", config)
            assert (view["port"], view["host"], view["sshd"]) == (server.port, "127.0.0.1", server.sshd), why
    finally:
        server.stop()
