#pragma once
// The SSH host key the device must see, as OpenSSH's "SHA256:" fingerprint:
// discovered with ssh-keyscan against the advertised endpoint, or given by the
// user and checked.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "error.hpp"

namespace ostlink::serve {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over the key's wire-format blob.
Result<Digest> key_sha256(ssh_key key);
// "SHA256:" and the unpadded standard Base64 of the digest (50 characters).
std::string fingerprint_text(const Digest& digest);
Result<std::string> fingerprint_text(ssh_key key);

Result<Digest> parse_fingerprint(std::string_view text);
Result<std::string> check_fingerprint_override(std::string_view text);

// Picks the preferred key from ssh-keyscan's standard output; exposed for
// tests. `host` and `port` only fill the error text.
Result<std::string> choose_host_key(std::string_view keyscan_output, std::string_view host, uint16_t port);
// Runs `ssh-keyscan -T 3 -t ed25519,ecdsa,rsa -p PORT HOST` (no shell) and
// chooses from its output.
Result<std::string> discover_host_key(const std::string& host, uint16_t port);

}  // namespace ostlink::serve
