// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// OpenSSH's "SHA256:" fingerprint of a public key: how a host key is pinned
// in the pairing code, how an approved device is named back to it, and how
// `list` and `remove` name a key line.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.hpp"

namespace ostlink::keys {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over the key's wire-format blob.
Result<Digest> key_sha256(ssh_key key);
// "SHA256:" and the unpadded standard Base64 of the digest (50 characters).
std::string fingerprint_text(const Digest& digest);
Result<std::string> fingerprint_text(ssh_key key);

Result<Digest> parse_fingerprint(std::string_view text);

}  // namespace ostlink::keys
