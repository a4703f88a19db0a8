// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The process environment as read once at start-up; nothing below main calls
// getenv.
#include <optional>
#include <string>

namespace ostlink {

struct Environment {
  std::optional<std::string> user;  // raw bytes of USER, when set
  std::optional<std::string> home;  // raw bytes of HOME, when set
  std::optional<std::string> tmpdir;  // raw bytes of TMPDIR, when set
  bool ssh_connection = false;        // SSH_CONNECTION set: we run inside an SSH session
  std::optional<std::string> ssh_connection_value;  // its text: client and server address and port
  std::optional<std::string> no_color;  // NO_COLOR, when set
  std::optional<std::string> term;      // TERM, when set
  std::optional<std::string> ssh_client;  // its first field: the address the session came from
  // OSTLINK_SSHD_RELEASE_FOR_TESTS ("9.0"): the tests' private sshd of a
  // given release, where sshd's own word on it is not asked.
  std::optional<std::string> sshd_release_for_tests;
};

}  // namespace ostlink
