// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The SSH host key the device must see, as OpenSSH's "SHA256:" fingerprint:
// given by the user and checked, or shown by the key exchange of the check
// before the code (sshd/preflight.hpp), or, where that connection cannot show
// it, discovered with ssh-keyscan against the advertised endpoint.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.hpp"
#include "keys/fingerprint.hpp"
#include "sshd/preflight.hpp"

namespace ostlink::sshd {

using keys::Digest;
using keys::fingerprint_text;
using keys::key_sha256;
using keys::parse_fingerprint;

Result<std::string> check_fingerprint_override(std::string_view text);

// Picks the preferred key from ssh-keyscan's standard output; exposed for
// tests. `host` and `port` only fill the error text.
Result<std::string> choose_host_key(std::string_view keyscan_output, std::string_view host, uint16_t port);
// Runs `ssh-keyscan -T 3 -t ed25519,ecdsa,rsa -p PORT HOST` (no shell) and
// chooses from its output.
Result<std::string> discover_host_key(const std::string& host, uint16_t port);

// The key the code pins: the one given (checked already), else the one the
// check's own key exchange showed at the advertised address (one connection,
// where a scan makes three that sshd's penalties count), else a scan of
// host:port.
Result<std::string> host_key_to_pin(const std::optional<std::string>& given, const Preflight& check,
                                    const std::string& host, uint16_t port);

}  // namespace ostlink::sshd
