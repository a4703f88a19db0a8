// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The settings of one sshd for one connection, whichever way they were
// learnt (its own `sshd -T` or our reading of its configuration): keyword to
// the arguments sshd holds. Both readers fill the same shape so that one
// function turns either into an account view, and a test can compare them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostlink::sshd {

struct SshdSettings {
  // Lowercased keyword -> the arguments of the value sshd uses (the first it
  // met where it applies); absent: sshd's built-in default.
  // AuthorizedKeysCommand(User), TrustedUserCAKeys and RevokedKeys hold the
  // whole text after the keyword.
  std::map<std::string, std::vector<std::string>> values;
  // Every Port and ListenAddress, in order (these add up rather than the
  // first one winning).
  std::vector<std::string> ports;
  std::vector<std::string> listen_addresses;
  // sshd's own values (sshd -T): the algorithm list already assembled and
  // `~` in file names already expanded, not the configured forms.
  bool from_sshd = false;
};

}  // namespace ostlink::sshd
