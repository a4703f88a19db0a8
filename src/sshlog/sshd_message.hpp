// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two lines sshd writes when a key lets someone in, taken apart:
//   "Accepted publickey for alice from 203.0.113.7 port 50122 ssh2: ED25519 SHA256:..."
// at the default log level, and before it, from LogLevel VERBOSE on,
//   "Accepted key ED25519 SHA256:... found at /home/alice/.ssh/authorized_keys:3"
// (for a certificate, the CA's key is the one authorized_keys holds and the
// one named). The text is outside input: anything else is no such line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

namespace ostlink::sshlog {

struct AcceptedLogin {
  std::string_view user;
  std::string_view address;
  uint16_t port = 0;
  // The key of the authorized_keys line that let it in: for a certificate,
  // its CA.
  std::string_view fingerprint;
};

struct AcceptedKey {
  std::string_view fingerprint;
  std::string_view file;
  size_t line = 0;
};

using SshdMessage = std::variant<std::monostate, AcceptedLogin, AcceptedKey>;

SshdMessage parse_sshd_message(std::string_view message);

}  // namespace ostlink::sshlog
