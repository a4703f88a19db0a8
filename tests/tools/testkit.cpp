// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// ostlink_testkit: exposes internal building blocks (key derivation, the
// restricted line, pairing codes, host-key discovery) to the end-to-end tests,
// so they can drive OpenSSH's own tools with exactly what ostlink would make.
// Prints one result and a line feed; on error prints "error: ..." and exits 1.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "credential/credential.hpp"
#include "credential/expiry_time.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/envelope.hpp"
#include "sshd/host_key.hpp"
#include "sshd/preflight.hpp"
#include "store/authorized_keys.hpp"
#include "sys/platform.hpp"
#include "sys/self_exe.hpp"
#include "sys/ssh.hpp"
#include "view_commands.hpp"

namespace {

using ostlink::AppError;
using ostlink::Result;
using ostlink::message_error;
using Args = std::vector<std::string>;

Result<ostlink::credential::Seed> parse_seed(const std::string& hex) {
  ostlink::credential::Seed seed{};
  if (hex.size() != seed.size() * 2) return message_error("SEEDHEX must be 64 hex digits");
  for (size_t i = 0; i < seed.size(); ++i) {
    const char* first = hex.data() + 2 * i;
    auto [end, ec] = std::from_chars(first, first + 2, seed[i], 16);
    if (ec != std::errc{} || end != first + 2) return message_error("SEEDHEX must be 64 hex digits");
  }
  return seed;
}

// The 16-bit target makes from_chars refuse 65536 as out of range. Empty text fails as well, and
// "22x" is caught because parsing stops before the end. Port 0 is accepted.
Result<uint16_t> parse_port(const std::string& text) {
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc{} || end != text.data() + text.size()) return message_error("PORT must be 0 to 65535");
  return port;
}

Result<std::string> private_key(const Args& a) {
  auto seed = parse_seed(a[0]);
  if (!seed) return std::unexpected(seed.error());
  auto key = ostlink::credential::ed25519_from_seed(*seed);
  if (!key) return std::unexpected(key.error());
  char* b64 = nullptr;
  if (ssh_pki_export_privkey_base64(key->get(), nullptr, nullptr, nullptr, &b64) != SSH_OK || !b64) {
    return std::unexpected(ostlink::SshKeyError{"could not export the private key"});
  }
  std::string text(b64);
  ssh_string_free_char(b64);
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

Result<std::string> public_line(const Args& a) {
  auto seed = parse_seed(a[0]);
  if (!seed) return std::unexpected(seed.error());
  return ostlink::credential::ed25519_public_line(*seed, ostlink::credential::kTemporaryKeyComment);
}

Result<std::string> restricted_entry(const Args& a) {
  auto line = public_line({a[0]});
  if (!line) return line;
  auto command = ostlink::credential::exchange_command(a[1], a[2]);
  if (!command) return command;
  // Far enough ahead that no test outlives it.
  return ostlink::credential::restricted_entry(*line, *command, "29991231235959");
}

// The first argument is the file and the other three are passed on in the order restricted_entry
// expects. The entry is built first, so a bad seed fails before the file is touched.
Result<std::string> install_restricted(const Args& a) {
  auto entry = restricted_entry({a[1], a[2], a[3]});
  if (!entry) return entry;
  auto present = ostlink::add_authorized_key(a[0], *entry);
  if (!present) return std::unexpected(present.error());
  // True means the key was there before this call.
  return std::string(*present ? "already_present" : "added");
}

Result<std::string> pairing_code(const Args& a) {
  auto port = parse_port(a[1]);
  if (!port) return std::unexpected(port.error());
  auto seed = parse_seed(a[3]);
  if (!seed) return std::unexpected(seed.error());
  auto digest = ostlink::sshd::parse_fingerprint(a[4]);
  if (!digest) return std::unexpected(digest.error());
  const ostlink::protocol::PairingEnvelope envelope{a[0], *port, a[2], *seed, *digest};
  auto code = ostlink::protocol::encode_envelope(envelope);
  if (!code) return std::unexpected(code.error());
  return *code;
}

Result<std::string> expiry_time(const Args& a) {
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(a[0].data(), a[0].data() + a[0].size(), seconds);
  if (ec != std::errc{} || end != a[0].data() + a[0].size()) return message_error("UNIX_SECONDS must be a number");
  using ostlink::credential::ExpiryForm;
  if (a[1] != "utc" && a[1] != "plain") return message_error("FORM must be utc or plain");
  return ostlink::credential::sshd_expiry_time(seconds, a[1] == "utc" ? ExpiryForm::Utc : ExpiryForm::Plain);
}

Result<std::string> fingerprint(const Args& a) {
  auto key = ostlink::protocol::parse_bare_public_key(a[0]);
  if (!key) return std::unexpected(key.error());
  return ostlink::sshd::fingerprint_text(key->key.get());
}

Result<std::string> discover(const Args& a) {
  auto port = parse_port(a[1]);
  if (!port) return std::unexpected(port.error());
  return ostlink::sshd::discover_host_key(a[0], *port);
}

// The check serve makes before showing the code, ROUNDS times against a
// server that accepts the key: prints the median in milliseconds.
Result<std::string> preflight(const Args& a) {
  auto port = parse_port(a[1]);
  if (!port) return std::unexpected(port.error());
  auto seed = parse_seed(a[4]);
  if (!seed) return std::unexpected(seed.error());
  int rounds = 0;
  auto [end, ec] = std::from_chars(a[5].data(), a[5].data() + a[5].size(), rounds);
  if (ec != std::errc{} || end != a[5].data() + a[5].size() || rounds < 1) return message_error("ROUNDS must be 1 or more");
  auto key = ostlink::credential::ed25519_from_seed(*seed);
  if (!key) return std::unexpected(key.error());
  const ostlink::sys::Console console{};
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto check = ostlink::sshd::Preflight::open({a[0], *port, a[2], a[3], true});
    if (!check) return std::unexpected(check.error());
    if (!check->identification()) return message_error("the check reached no server");
    if (auto pinned = check->pin(a[3], console); !pinned) return std::unexpected(pinned.error());
    if (auto asked = check->ask(key->get(), "authorized_keys", "-", console); !asked) {
      return std::unexpected(asked.error());
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return fmt::format("{:.2f}", ms[ms.size() / 2]);
}

// Answers, one line of stdin at a time ("type base64", a public key), whether
// the server would take that key for USER: a public-key query without a
// signature (PK_OK or not), so several lines cost one connection. Prints 1
// or 0 per line; a dropped connection is made again.
Result<std::string> pk_oracle(const Args& a) {
  auto port = parse_port(a[1]);
  if (!port) return std::unexpected(port.error());
  ostlink::sys::SshSession session;
  auto connect = [&]() -> Result<void> {
    session.reset(ssh_new());
    if (!session) return message_error("ssh_new failed");
    const int strict = 0;
    const long timeout = 10;
    unsigned int port_value = *port;
    ssh_options_set(session.get(), SSH_OPTIONS_HOST, a[0].c_str());
    ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port_value);
    ssh_options_set(session.get(), SSH_OPTIONS_USER, a[2].c_str());
    ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session.get(), SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
    ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session.get(), SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES,
                    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
                    "rsa-sha2-256,ssh-rsa,ssh-dss");
    if (ssh_connect(session.get()) != SSH_OK) return message_error(ssh_get_error(session.get()));
    return {};
  };
  if (auto r = connect(); !r) return std::unexpected(r.error());
  // sshd ends a connection after 1024 authentication requests whatever
  // MaxAuthTries says; a fresh one is made well before.
  constexpr int kQueriesPerConnection = 1000;
  int queries = 0;
  for (std::string line; std::getline(std::cin, line);) {
    if (++queries > kQueriesPerConnection) {
      if (auto r = connect(); !r) return std::unexpected(r.error());
      queries = 1;
    }
    const auto space = line.find(' ');
    ssh_key raw = nullptr;
    if (space == std::string::npos ||
        ssh_pki_import_pubkey_base64(line.c_str() + space + 1,
                                     ssh_key_type_from_name(line.substr(0, space).c_str()), &raw) != SSH_OK) {
      return message_error("pk-oracle: not a public key: " + line);
    }
    const ostlink::sys::SshKey key(raw);
    int rc = ssh_userauth_try_publickey(session.get(), nullptr, key.get());
    if (rc == SSH_AUTH_ERROR) {
      if (auto r = connect(); !r) return std::unexpected(r.error());
      rc = ssh_userauth_try_publickey(session.get(), nullptr, key.get());
    }
    if (rc == SSH_AUTH_ERROR) return message_error(ssh_get_error(session.get()));
    std::fputs(rc == SSH_AUTH_SUCCESS ? "1\n" : "0\n", stdout);
    std::fflush(stdout);
  }
  return std::string("done");
}

// Which platform's files this build holds ("linux" or "macos"): where they
// behave differently on purpose, the end-to-end tests expect what it says.
Result<std::string> platform(const Args&) { return std::string(ostlink::sys::platform_name()); }

// The running program's path as ostlink finds it for the line sshd runs.
Result<std::string> self_exe(const Args&) {
  auto path = ostlink::sys::self_exe();
  if (!path) return std::unexpected(path.error());
  return path->string();
}

// The usage text is more than help: main derives the required argument count from it. That check
// is why the functions above can index their arguments without testing the size.
struct Command {
  std::string usage;
  std::function<Result<std::string>(const Args&)> run;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"private-key", {"SEEDHEX", private_key}},
      {"public-line", {"SEEDHEX", public_line}},
      {"restricted-entry", {"SEEDHEX PROGRAM SOCKET", restricted_entry}},
      {"install-restricted", {"AUTHORIZED_KEYS SEEDHEX PROGRAM SOCKET", install_restricted}},
      {"pairing-code", {"HOST PORT USER SEEDHEX FINGERPRINT", pairing_code}},
      {"expiry-time", {"UNIX_SECONDS FORM", expiry_time}},
      {"fingerprint", {"PUBLIC_KEY_LINE", fingerprint}},
      {"discover", {"HOST PORT", discover}},
      {"preflight", {"HOST PORT USER FINGERPRINT SEEDHEX ROUNDS", preflight}},
      {"pk-oracle", {"HOST PORT USER", pk_oracle}},
      {"platform", {"", platform}},
      {"self-exe", {"", self_exe}},
      {"config-view", {"CONFIG USER ADDR LADDR LPORT RELEASE", testkit::config_view}},
      {"test-output-view", {"USER RELEASE", testkit::test_output_view}},
      {"learned-view", {"USER PORT CONFIG SSH_CONNECTION", testkit::learned_view}},
      {"assemble-algorithms", {"RELEASE", testkit::assemble_algorithms}},
  };
  return table;
}

size_t arity(const std::string& usage) {
  if (usage.empty()) return 0;
  return static_cast<size_t>(std::count(usage.begin(), usage.end(), ' ')) + 1;
}

// Writes to stderr, so stdout carries only results, and returns the exit status for main to pass
// on.
int usage() {
  std::fputs("usage:\n", stderr);
  for (const auto& [name, c] : commands()) fmt::print(stderr, "  ostlink_testkit {} {}\n", name, c.usage);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const auto it = commands().find(argv[1]);
  // Needs the argc check above; with only a command name, the range is empty.
  const Args args(argv + 2, argv + argc);
  // The lookup is tested first, so the iterator is not dereferenced for an unknown command.
  if (it == commands().end() || args.size() != arity(it->second.usage)) return usage();
  const auto result = it->second.run(args);
  if (!result) {
    fmt::print(stderr, "error: {}\n", result.error());
    return 1;
  }
  fmt::print("{}\n", *result);
  return 0;
}
