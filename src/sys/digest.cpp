// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/digest.hpp"

#include <openssl/evp.h>

namespace ostlink::sys {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }

void Sha256::add(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<Sha256Value> Sha256::value() const {
  if (!ok_) return std::nullopt;
  EvpMdCtx copy(EVP_MD_CTX_new());
  Sha256Value out;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), nullptr) != 1) {
    return std::nullopt;
  }
  return out;
}

}  // namespace ostlink::sys
