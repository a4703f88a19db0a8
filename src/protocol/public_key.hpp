// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Reads an OpenSSH public key from its algorithm name and Base64 blob. The
// bare-key rule and the authorized_keys reader both go through here, so they
// can never disagree on what a key is: a key one accepts, the other finds.
// Only keys sshd would let log in pass: an exact list of algorithm names, the
// blob's own name and the imported key's real type and curve equal to the name
// on the line, and an RSA modulus of a size sshd accepts.
#include <expected>
#include <string_view>

#include "sys/ssh.hpp"

namespace ostlink::protocol {

enum class KeyRefusal { UnknownAlgorithm, MissingData, NotBase64, NameMismatch, InvalidKey, RsaSize };

// A short lower-case description, e.g. "key data is not valid Base64".
std::string_view key_refusal_text(KeyRefusal refusal);

// True for the algorithm names a key line may carry; aliases the SSH library
// also knows ("rsa", "ecdsa") and certificates are not among them.
bool is_key_algorithm_name(std::string_view name);

std::expected<sys::SshKey, KeyRefusal> import_public_key(std::string_view type, std::string_view base64);

}  // namespace ostlink::protocol
