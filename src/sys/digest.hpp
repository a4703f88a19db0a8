// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A SHA-256 over bytes given a piece at a time, whose value can be taken at
// any point and the adding go on.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "sys/ssh.hpp"

namespace ostlink::sys {

using Sha256Value = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void add(std::string_view bytes);
  // The digest of everything added so far; nullopt once anything failed
  // (out of memory), and such a digest equals no other.
  std::optional<Sha256Value> value() const;

 private:
  EvpMdCtx ctx_;
  bool ok_ = false;
};

}  // namespace ostlink::sys
