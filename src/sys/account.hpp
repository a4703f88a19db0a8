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

#include "sys/io_error.hpp"

namespace ostlink::sys {

// getpwuid(geteuid())'s name; nullopt when the database has no entry.
std::optional<std::string> effective_user_name();
// The same, telling a database that could not be read (an unreachable
// directory service, no descriptors left) from one without the entry.
std::expected<std::optional<std::string>, IoError> look_up_effective_user_name();
// Its home directory, the one sshd judges authorized_keys against.
std::optional<std::filesystem::path> effective_user_home();

}  // namespace ostlink::sys
