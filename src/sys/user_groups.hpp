// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The names of an account's groups, as sshd learns them for `Match Group`.
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "sys/account.hpp"

namespace ostlink::sys {

// A group's name; nullopt when the database has none for it.
std::optional<std::string> group_name(gid_t gid);

// The group names of the account, its primary group first; groups without a
// name are left out, as sshd leaves them out.
std::vector<std::string> group_names(const AccountEntry& user);

}  // namespace ostlink::sys
