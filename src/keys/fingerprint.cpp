// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/fingerprint.hpp"

#include <algorithm>

#include "protocol/base64.hpp"

namespace ostlink::keys {
namespace {

constexpr std::string_view kPrefix = "SHA256:";

}  // namespace

// libssh allocates the hash, so the digest is copied out before the buffer is released.
Result<Digest> key_sha256(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || hash == nullptr) {
    return std::unexpected(SshKeyError{"could not hash the public key"});
  }
  Digest digest{};
  // The length is checked before the copy because digest has a fixed size. A mismatch is reported
  // only after the clean-up below, so the buffer is freed either way.
  const bool ok = len == digest.size();
  if (ok) std::copy(hash, hash + len, digest.begin());
  ssh_clean_pubkey_hash(&hash);
  if (!ok) return std::unexpected(SshKeyError{"unexpected SHA-256 digest length"});
  return digest;
}

std::string fingerprint_text(const Digest& digest) {
  return std::string(kPrefix) + protocol::base64_encode(digest, false);
}

Result<std::string> fingerprint_text(ssh_key key) {
  auto digest = key_sha256(key);
  if (!digest) return std::unexpected(digest.error());
  return fingerprint_text(*digest);
}

// The prefix is matched case-sensitively. Decoding passes the same flag as fingerprint_text does
// when encoding; the two must change together for a printed fingerprint to read back.
Result<Digest> parse_fingerprint(std::string_view text) {
  if (!text.starts_with(kPrefix)) return message_error("SSH fingerprint must start with SHA256:");
  const auto bytes = protocol::base64_decode(text.substr(kPrefix.size()), false);
  if (!bytes) return message_error("SSH fingerprint is not valid Base64");
  Digest digest{};
  // Valid Base64 can hold any number of bytes, and a longer run would overflow digest in the copy.
  if (bytes->size() != digest.size()) {
    return message_error("SSH fingerprint must contain a 32-byte SHA-256 digest");
  }
  std::copy(bytes->begin(), bytes->end(), digest.begin());
  return digest;
}

}  // namespace ostlink::keys
