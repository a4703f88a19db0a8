// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What a verdict on an authorized_keys line needs to know about the sshd that
// reads it: the release (its grammar) and the settings that refuse a key
// before any file is read. The sshd folder learns them from sshd itself or
// its configuration; a default-made value is "sshd as built, release not
// known", which the verdict reads cautiously.
#include <optional>
#include <string>
#include <vector>

#include "keys/sshd_release.hpp"

namespace ostlink::keys {

struct SshdRules {
  SshdRelease release;
  bool pubkey_authentication = true;
  // PubkeyAcceptedAlgorithms with its + - ^ forms already applied, as sshd
  // holds it: concrete algorithm names. nullopt: that release's default.
  std::optional<std::vector<std::string>> accepted_algorithms;
  // RequiredRSASize (9.1 on; earlier releases have no such minimum).
  unsigned required_rsa_size = 1024;
  // UseDNS: with it off, a host-name pattern of from= is matched against the
  // client's address text.
  bool use_dns = false;
};

}  // namespace ostlink::keys
