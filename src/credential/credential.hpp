// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The one-shot credential of a pairing window: a fresh Ed25519 key whose seed
// travels inside the pairing code, admitted in authorized_keys only for the
// forced `ostlink exchange` command on this window's socket.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "keys/seed_key.hpp"
#include "sys/ssh.hpp"

namespace ostlink::credential {

inline constexpr std::string_view kTemporaryKeyComment = "ostlink temporary credential";
inline constexpr std::string_view kTemporaryMarker = "ostlink-temporary";

using keys::Seed;
using keys::ed25519_from_seed;
using keys::ed25519_public_line;

struct TemporaryKey {
  Seed seed{};
  sys::SshKey key;  // private key (libssh), comment not part of it
};

// 32 bytes from the OS's secure random source.
Result<TemporaryKey> generate_temporary_key();

Result<std::string> shell_quote(const std::filesystem::path& path);
// Forced command for `program` (normally the running executable).
Result<std::string> exchange_command(const std::filesystem::path& program,
                                     const std::filesystem::path& socket);
Result<std::string> exchange_command(const std::filesystem::path& socket);
// `public_line` is the temporary key's OpenSSH line with its comment;
// `expiry_time` is the text of serve/expiry_time.hpp, after which sshd itself
// refuses the key.
std::string restricted_entry(std::string_view public_line, std::string_view forced_command,
                             std::string_view expiry_time);

}  // namespace ostlink::credential
