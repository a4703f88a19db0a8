// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's view of one account, learnt once per run: which files it reads keys
// from, in order, what else may admit a key (a command, a CA), and the
// settings that refuse a key before any file is read. list, remove and serve
// judge what logs in from this, never from one file they happen to edit.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_rules.hpp"

namespace ostlink::sshd {

struct AccountView {
  std::string account;          // the name sshd authenticates
  std::filesystem::path home;   // from the user database, not $HOME
  // Every AuthorizedKeysFile entry, %-expanded, relative ones under home,
  // `none` left out, in sshd's order (from 10.0 a glob entry is the files it
  // matches). Files that do not exist are listed too: sshd tries them.
  std::vector<std::filesystem::path> files;
  // Other ways a key may be admitted, when the configuration sets them: the
  // command as written (sshd expands its %-tokens itself), only when it has
  // a user to run as (sshd skips it otherwise), and that user.
  std::optional<std::string> authorized_keys_command;
  std::optional<std::string> authorized_keys_command_user;
  std::optional<std::string> trusted_user_ca_keys;
  std::optional<std::string> revoked_keys;
  // The release and the settings that refuse a key before any file is read;
  // accepted_algorithms is concrete whenever the release is known.
  keys::SshdRules rules;
  bool strict_modes = true;
  unsigned max_auth_tries = 6;  // a query must reconnect before this many tries
  // PubkeyAuthOptions as sshd -T prints it: "none", or "touch-required"
  // and/or "verify-required" in that order.
  std::string pubkey_auth_options = "none";
  // Where sshd listens for this account's connections: what a key query asks.
  std::string host = "127.0.0.1";
  uint16_t port = 22;
  // Where the view came from, for list's header and --json: "sshd -T of
  // /usr/sbin/sshd", "/etc/ssh/sshd_config", "the built-in defaults of
  // OpenSSH 9.2".
  std::string source;
  enum class Source { SshdTest, ConfigFile, Defaults };
  Source source_kind = Source::Defaults;
  std::filesystem::path sshd;    // the sshd binary whose release (and -T) was asked; empty: none found
  std::filesystem::path config;  // --sshd-config, else the listener's -f, else /etc/ssh/sshd_config
  // What the view could not learn or judge (an unreadable or unparsable
  // configuration, an unknown release, a Match it cannot evaluate), each a
  // sentence to print as a warning: never guessed over silently.
  std::vector<std::string> warnings;
};

// Which sshd and which connection: the port named (--ssh-port), else the
// port of the current session (SSH_CONNECTION), else the configuration's
// Port. Match blocks are judged for the session's client and server
// addresses when the session is on that port, else for a connection from the
// loopback (what a key query makes).
struct ViewRequest {
  std::string account;
  std::optional<uint16_t> port;                  // --ssh-port
  std::optional<std::filesystem::path> config;   // --sshd-config; /etc/ssh/sshd_config without it
  std::optional<std::string> ssh_connection;     // SSH_CONNECTION, inside a session
};

// The view of the sshd that serves the request's port (or the current SSH
// session's), for the request's account. Fails only when the account is not
// in the user database (or it cannot be read); everything else that goes
// wrong is a warning in the view and a less exact source (sshd -T, then the
// file, then the defaults). Runs `sshd -V` and `sshd -T`, a few milliseconds
// each and bounded; call it while still root when acting for an account.
Result<AccountView> learn_account_view(const ViewRequest& request);

// sshd's built-in view for an account whose home is `home`: the two default
// files under it and the release's default settings.
AccountView default_account_view(std::string account, std::filesystem::path home, keys::SshdRelease release = {});

}  // namespace ostlink::sshd
