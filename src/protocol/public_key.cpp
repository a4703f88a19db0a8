// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/public_key.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "protocol/base64.hpp"

namespace ostlink::protocol {
namespace {

struct Algorithm {
  std::string_view name;
  ssh_keytypes_e type;
  std::string_view curve;  // the ECDSA name of the key's real curve; empty when none
};

// Exactly what current OpenSSH accepts by default. Left out on purpose: the
// SSH library's aliases ("rsa", "ecdsa"), which name no key sshd reads;
// "ssh-dss", which sshd refuses since OpenSSH 7.0; certificates, which carry
// principals, a validity and a CA besides the key.
constexpr Algorithm kAlgorithms[] = {
    {"ssh-ed25519", SSH_KEYTYPE_ED25519, {}},
    {"ecdsa-sha2-nistp256", SSH_KEYTYPE_ECDSA_P256, "ecdsa-sha2-nistp256"},
    {"ecdsa-sha2-nistp384", SSH_KEYTYPE_ECDSA_P384, "ecdsa-sha2-nistp384"},
    {"ecdsa-sha2-nistp521", SSH_KEYTYPE_ECDSA_P521, "ecdsa-sha2-nistp521"},
    {"ssh-rsa", SSH_KEYTYPE_RSA, {}},
    {"sk-ssh-ed25519@openssh.com", SSH_KEYTYPE_SK_ED25519, {}},
    {"sk-ecdsa-sha2-nistp256@openssh.com", SSH_KEYTYPE_SK_ECDSA, "ecdsa-sha2-nistp256"},
};

// sshd refuses shorter RSA keys (RequiredRSASize) and longer ones.
constexpr size_t kMinRsaBits = 1024;
constexpr size_t kMaxRsaBits = 16384;

const Algorithm* find_algorithm(std::string_view name) {
  const auto it = std::ranges::find(kAlgorithms, name, &Algorithm::name);
  return it == std::end(kAlgorithms) ? nullptr : &*it;
}

// Reads one SSH string (32-bit big-endian length, then the bytes) from the
// front of `data`.
std::optional<std::span<const uint8_t>> take_string(std::span<const uint8_t>& data) {
  if (data.size() < 4) return std::nullopt;
  const uint32_t n = (uint32_t{data[0]} << 24) | (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
  if (n > data.size() - 4) return std::nullopt;
  const auto value = data.subspan(4, n);
  data = data.subspan(4 + n);
  return value;
}

std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Bits of the modulus, the third string of an "ssh-rsa" blob.
std::optional<size_t> rsa_modulus_bits(std::span<const uint8_t> blob) {
  for (int i = 0; i < 2; ++i) {
    if (!take_string(blob)) return std::nullopt;
  }
  auto n = take_string(blob);
  if (!n) return std::nullopt;
  auto digits = *n;
  while (!digits.empty() && digits.front() == 0) digits = digits.subspan(1);
  if (digits.empty()) return 0;
  size_t bits = (digits.size() - 1) * 8;
  for (unsigned top = digits.front(); top != 0; top >>= 1) ++bits;
  return bits;
}

// The library maps aliases to a type and keeps the name's curve even when the
// blob holds another one, so the key it built is checked against the name.
bool is_that_algorithm(ssh_key key, const Algorithm& algorithm) {
  if (ssh_key_type(key) != algorithm.type) return false;
  if (algorithm.curve.empty()) return true;
  const char* curve = ssh_pki_key_ecdsa_name(key);
  return curve != nullptr && curve == algorithm.curve;
}

}  // namespace

std::string_view key_refusal_text(KeyRefusal refusal) {
  switch (refusal) {
    case KeyRefusal::UnknownAlgorithm: return "unknown or unsupported key algorithm";
    case KeyRefusal::MissingData: return "missing key data";
    case KeyRefusal::NotBase64: return "key data is not valid Base64";
    case KeyRefusal::NameMismatch: return "key data does not match the algorithm name";
    case KeyRefusal::InvalidKey: return "invalid key data";
    case KeyRefusal::RsaSize: return "RSA key size is outside 1024 to 16384 bits";
  }
  return "invalid key data";
}

bool is_key_algorithm_name(std::string_view name) { return find_algorithm(name) != nullptr; }

std::expected<sys::SshKey, KeyRefusal> import_public_key(std::string_view type, std::string_view base64) {
  const Algorithm* algorithm = find_algorithm(type);
  if (algorithm == nullptr) return std::unexpected(KeyRefusal::UnknownAlgorithm);
  if (base64.empty()) return std::unexpected(KeyRefusal::MissingData);
  const auto blob = base64_decode(base64, true);
  if (!blob) return std::unexpected(KeyRefusal::NotBase64);
  std::span<const uint8_t> rest(*blob);
  const auto blob_name = take_string(rest);
  if (!blob_name || as_text(*blob_name) != type) return std::unexpected(KeyRefusal::NameMismatch);

  ssh_key raw = nullptr;
  const std::string text(base64);
  if (ssh_pki_import_pubkey_base64(text.c_str(), algorithm->type, &raw) != SSH_OK || raw == nullptr) {
    return std::unexpected(KeyRefusal::InvalidKey);
  }
  sys::SshKey key(raw);
  if (!is_that_algorithm(key.get(), *algorithm)) return std::unexpected(KeyRefusal::NameMismatch);
  if (algorithm->type == SSH_KEYTYPE_RSA) {
    const auto bits = rsa_modulus_bits(*blob);
    if (!bits || *bits < kMinRsaBits || *bits > kMaxRsaBits) return std::unexpected(KeyRefusal::RsaSize);
  }
  return key;
}

}  // namespace ostlink::protocol
