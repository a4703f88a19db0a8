// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// After an enrolment, sshd's own word on the key now in the file: a key the
// server's settings refuse (its type not in PubkeyAcceptedAlgorithms, an RSA
// key under RequiredRSASize, a file StrictModes ignores) would leave a phone
// told it is enrolled that can never log in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sshd/key_query.hpp"

namespace ostlink::sshd {

// The warning line to print (with its line ending), or nullopt when sshd
// admits the key. `line` is the enrolled public key line.
std::optional<std::string> enrolled_key_warning(const KeyQuery::Target& target, std::string_view line,
                                                std::string_view fingerprint,
                                                const std::filesystem::path& authorized_keys);

}  // namespace ostlink::sshd
