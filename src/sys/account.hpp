// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The account this process acts for, from the user database: the effective
// user is who sshd will log the device in as and whose home it judges, so
// neither USER nor HOME decides it.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

// getpwuid(geteuid())'s name; nullopt when the database has no entry.
std::optional<std::string> effective_user_name();
// The same, telling a database that could not be read (an unreachable
// directory service, no descriptors left) from one without the entry.
std::expected<std::optional<std::string>, IoError> look_up_effective_user_name();
// Its home directory, the one sshd judges authorized_keys against.
std::optional<std::filesystem::path> effective_user_home();

// An account of the user database, by name or by uid; nullopt when there is
// no such entry.
struct AccountEntry {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::filesystem::path home;
};
std::expected<std::optional<AccountEntry>, IoError> look_up_account(const std::string& name);
std::expected<std::optional<AccountEntry>, IoError> look_up_account(uid_t uid);

// Becomes the account for the rest of the process: its supplementary groups,
// its group and its user, real, effective and saved, so nothing done later
// can reach back to root. Checked afterwards: a switch that did not take
// fails rather than leaving the process half-privileged.
std::expected<void, IoError> become_account(const AccountEntry& account);

}  // namespace ostlink::sys
