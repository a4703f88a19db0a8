// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which OpenSSH release an sshd is. Its rules for authorized_keys differ by
// release (the expiry-time forms, key types, options it knows), so whatever
// judges a line for a given sshd asks this first. Two places say it: the
// identification string the server sends first ("SSH-2.0-OpenSSH_9.2p1
// Debian-2+deb12u3"), and `sshd -V` (its first line from 9.2 on, somewhere in
// the usage text before).
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::keys {

struct SshdRelease {
  int major = 0;  // 0: not known
  int minor = 0;

  bool known() const { return major > 0; }
  // Only meaningful when known(); callers decide what an unknown release means.
  bool at_least(int want_major, int want_minor) const {
    return std::pair{major, minor} >= std::pair{want_major, want_minor};
  }
  // "OpenSSH 9.2", or "an unknown sshd".
  std::string text() const;
  friend auto operator<=>(const SshdRelease&, const SshdRelease&) = default;
};

// The release an identification string names; nullopt when it is not
// OpenSSH speaking protocol 2 (1.99 counts) or carries no readable number.
// The vendor comment after the first space says nothing about the release.
std::optional<SshdRelease> release_from_identification(std::string_view identification);

// The release in what `sshd -V` printed (standard error and output together).
std::optional<SshdRelease> release_from_sshd_version(std::string_view output);

}  // namespace ostlink::keys
