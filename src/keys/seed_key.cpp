// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/seed_key.hpp"

#include <span>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "protocol/base64.hpp"

namespace ostlink::keys {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds secret bytes and wipes them when it goes away.
struct SecretBuffer {
  Bytes bytes;
  std::string text;
  ~SecretBuffer() {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    OPENSSL_cleanse(text.data(), text.size());
  }
};

void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_string(Bytes& out, std::span<const uint8_t> s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_string(Bytes& out, std::string_view s) {
  put_string(out, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

Result<std::array<uint8_t, 32>> public_half(const Seed& seed) {
  sys::EvpPkey pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!pkey) return std::unexpected(SshKeyError{"could not derive the Ed25519 key from its seed"});
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return std::unexpected(SshKeyError{"could not derive the Ed25519 public key"});
  }
  return pub;
}

// libssh imports Ed25519 keys only from a key file, so the seed is wrapped in
// an unencrypted "openssh-key-v1" file in memory: header, public blob, then a
// private section of check integers, type, public key, seed||public key and
// an empty comment, padded to the 8-byte block of the "none" cipher.
void write_openssh_key(SecretBuffer& file, const Seed& seed, const std::array<uint8_t, 32>& pub) {
  constexpr std::string_view type = "ssh-ed25519";
  Bytes blob;
  put_string(blob, type);
  put_string(blob, pub);

  SecretBuffer priv;
  const uint32_t check = 0x6f73746c;  // any value, the same twice
  put_u32(priv.bytes, check);
  put_u32(priv.bytes, check);
  put_string(priv.bytes, type);
  put_string(priv.bytes, pub);
  Bytes secret(seed.begin(), seed.end());
  secret.insert(secret.end(), pub.begin(), pub.end());
  put_string(priv.bytes, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  put_string(priv.bytes, std::string_view{});
  for (uint8_t pad = 1; priv.bytes.size() % 8 != 0; ++pad) priv.bytes.push_back(pad);

  constexpr std::string_view magic{"openssh-key-v1\0", 15};
  file.bytes.assign(magic.begin(), magic.end());
  put_string(file.bytes, "none");
  put_string(file.bytes, "none");
  put_string(file.bytes, std::string_view{});
  put_u32(file.bytes, 1);
  put_string(file.bytes, blob);
  put_string(file.bytes, priv.bytes);
}

std::string armored(std::string_view base64) {
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < base64.size(); i += 70) {
    out.append(base64.substr(i, 70));
    out += '\n';
  }
  out += "-----END OPENSSH PRIVATE KEY-----\n";
  return out;
}

}  // namespace

Result<sys::SshKey> ed25519_from_seed(const Seed& seed) {
  auto pub = public_half(seed);
  if (!pub) return std::unexpected(pub.error());
  SecretBuffer file;
  write_openssh_key(file, seed, *pub);
  SecretBuffer text;
  text.text = protocol::base64_encode(file.bytes, true);
  SecretBuffer pem;
  pem.text = armored(text.text);
  ssh_key raw = nullptr;
  if (ssh_pki_import_privkey_base64(pem.text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK ||
      raw == nullptr) {
    return std::unexpected(SshKeyError{"could not import the Ed25519 key"});
  }
  return sys::SshKey(raw);
}

Result<std::string> ed25519_public_line(const Seed& seed, std::string_view comment) {
  auto key = ed25519_from_seed(seed);
  if (!key) return std::unexpected(key.error());
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key->get(), &b64) != SSH_OK || b64 == nullptr) {
    return std::unexpected(SshKeyError{"could not write the Ed25519 public key"});
  }
  std::string line = std::string("ssh-ed25519 ") + b64;
  ssh_string_free_char(b64);
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}


}  // namespace ostlink::keys
