// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's StrictModes (on by default) ignores an authorized_keys file when the
// file or a directory above it, up to the home directory, can be written by
// anyone but its owner, or belongs to neither the user nor root. A key added
// there could never log in, and the phone would be told it was enrolled, so
// the chain is checked before anything is added.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "base/error.hpp"
#include "sys/console.hpp"

namespace ostlink {

struct StrictModesCheck {
  std::filesystem::path authorized_keys;
  std::filesystem::path home;  // the account's home from the user database
  uid_t uid = 0;
  std::string user;            // for the chown advice
};

struct StrictModesProblem {
  std::string text;   // what sshd would object to, naming the path
  std::string fix;    // the command that mends it, e.g. "chmod go-w /home/a/.ssh"; empty when none is safe
  std::string advice; // what the message says to do: run `fix`, or move the file
  bool under_home = false;  // the file is under home, by its name or its real path
};

// nullopt when sshd would accept the file. Directories that do not exist yet
// are fine: they are created 0700.
Result<std::optional<StrictModesProblem>> strict_modes_problem(const StrictModesCheck& check);

// The check for the effective user. Under home (and always for the default
// file) a problem is the error naming the path and the fix; elsewhere it is a
// warning on standard error, since a private sshd, like the one of the tests
// and the demo, may run with StrictModes off.
Result<void> check_sshd_would_read(const std::filesystem::path& authorized_keys, bool default_path,
                                   const sys::Console& console);

}  // namespace ostlink
