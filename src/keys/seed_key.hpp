// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Ed25519 keys made from a 32-byte seed: the pairing window makes its
// temporary key this way and the device side derives the same key from the
// seed in the pairing code, so both must share exactly this derivation.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "sys/ssh.hpp"

namespace ostlink::keys {

using Seed = std::array<uint8_t, 32>;

// Ed25519 from a seed (RFC 8032); shared with the request client.
Result<sys::SshKey> ed25519_from_seed(const Seed& seed);
// "ssh-ed25519 BASE64 COMMENT" (comment left out when empty).
Result<std::string> ed25519_public_line(const Seed& seed, std::string_view comment);

}  // namespace ostlink::keys
