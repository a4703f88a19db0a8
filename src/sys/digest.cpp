// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/digest.hpp"

#include <openssl/evp.h>

namespace ostlink::sys {

// Computes SHA-256 through OpenSSL, in pieces with Sha256 or in one call with Sha256Hasher. A
// failed step in Sha256 clears ok_, after which add does nothing and value gives nullopt.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }

void Sha256::add(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Value> Sha256::value() const {
  if (!ok_) return std::nullopt;
  // Finalizing ends a context, so a copy is finalized and add can still follow value.
  EvpMdCtx copy(EVP_MD_CTX_new());
  Sha256Value out;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) != 1) {
    return std::nullopt;
  }
  return out;
}

namespace {

// Fetched once for the process: a fetch takes the library's lock.
const EVP_MD* sha256_md() {
  // A failed fetch is kept too, as null, which of() checks.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {}

std::optional<Sha256Value> Sha256Hasher::of(std::span<const uint8_t> bytes) {
  const EVP_MD* md = sha256_md();
  Sha256Value out;
  unsigned int size = 0;
  // Init restarts the reused context, so nothing carries over from an earlier input.
  if (!ctx_ || md == nullptr || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_.get(), out.data(), &size) != 1 || size != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<Sha256Value> sha256_of(std::span<const uint8_t> bytes) {
  // Each call rewrites the hasher's context, so every thread needs its own.
  static thread_local Sha256Hasher hasher;
  return hasher.of(bytes);
}

}  // namespace ostlink::sys
