// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// PubkeyAcceptedAlgorithms as a given sshd release holds it: the release's
// default list and the algorithms it is built with, and the `+ - ^` forms
// and wildcard patterns of the configuration applied to them the way sshd
// assembles them at start-up. A key whose type is not in the result is
// refused before any authorized_keys file is read.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_release.hpp"

namespace ostlink::sshd {

// Every key and signature algorithm the release knows, in its own order (a
// pattern adds the names it matches in this order). A standard build: OpenSSL
// with every curve, security keys on, DSA while the release still builds it.
// An unknown release is read as the newest one known here.
std::vector<std::string> supported_key_algorithms(keys::SshdRelease release);

// The release's built-in PubkeyAcceptedAlgorithms.
std::vector<std::string> default_pubkey_algorithms(keys::SshdRelease release);

// The list sshd makes of a configured value (one argument, as written);
// an error where sshd refuses to start with it ("Bad key types" and the like).
Result<std::vector<std::string>> assemble_pubkey_algorithms(std::string_view configured,
                                                            keys::SshdRelease release);

// The configuration keyword the release knows the setting by.
std::string_view pubkey_algorithms_keyword(keys::SshdRelease release);

}  // namespace ostlink::sshd
