// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// An account's entry in the user database and the names of its groups, as
// sshd learns them for `Match Group` and the files it reads for the account.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ostlink::sys {

struct UserEntry {
  std::string name;
  std::filesystem::path home;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::optional<UserEntry> look_up_user(const std::string& name);
std::optional<UserEntry> look_up_uid(uid_t uid);

// A group's name; nullopt when the database has none for it.
std::optional<std::string> group_name(gid_t gid);

// The group names of the account, its primary group first; groups without a
// name are left out, as sshd leaves them out.
std::vector<std::string> group_names(const UserEntry& user);

}  // namespace ostlink::sys
