// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whose keys a run changes, and as whom. root may act for an account with
// --user: it learns sshd's view first (sshd -T wants root), then becomes the
// account for good, so every file is opened with the account's uid and
// groups: ownership, modes and StrictModes come out as sshd sees them, and
// no link or race the account plants can make root read or write elsewhere.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.hpp"

namespace ostlink::sshd {

struct ActingAccount {
  std::string account;             // whose keys, as sshd authenticates it
  std::optional<std::string> by;   // root's name, when root acts for the account
  std::filesystem::path home;      // from the user database, never $HOME
  uid_t uid = 0;
  gid_t gid = 0;

  // For the audit trail: both names when root acts for another.
  std::string audit_name() const { return by ? account + " (by " + *by + ")" : account; }
};

// Without --user, the effective user; with it, the named account, which only
// root may name (or the user itself).
Result<ActingAccount> choose_account(const std::optional<std::string>& user);

// Becomes the account for the rest of the run, when root acts for another.
Result<void> act_as(const ActingAccount& acting);

// root without --user must not change another account's file as root: "F
// belongs to alice: run with --user alice". An existing file is judged
// without following a link, and root's own file by every directory above it.
Result<void> check_not_foreign(const std::filesystem::path& file);

}  // namespace ostlink::sshd
