// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// SHA-256: over bytes given a piece at a time, whose value can be taken at
// any point and the adding go on; and of many short texts one after another.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// One digest after another on one context: a key per line of a large file
// is hashed without the allocation and the algorithm look-up a one-shot
// digest pays each time.
class Sha256Hasher {
 public:
  Sha256Hasher();
  // nullopt when the digest failed (out of memory); it equals no other.
  std::optional<Sha256Value> of(std::span<const uint8_t> bytes);

 private:
  EvpMdCtx ctx_;
};

// The same on a hasher of the calling thread's own, for callers that hash
// one key at a time many times over.
std::optional<Sha256Value> sha256_of(std::span<const uint8_t> bytes);

}  // namespace ostlink::sys
