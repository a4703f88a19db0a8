// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The bare-key rule: the one check for every OpenSSH public-key line the
// program receives (a device's key, a key file, a line of ssh-keyscan output).
#include <expected>
#include <string>
#include <string_view>

#include "protocol/protocol_error.hpp"
#include "sys/ssh.hpp"

namespace ostlink::protocol {

struct BareKey {
  std::string line;  // canonical "type base64[ comment]"
  sys::SshKey key;
};

std::expected<BareKey, ProtocolError> parse_bare_public_key(std::string_view text);

}  // namespace ostlink::protocol
