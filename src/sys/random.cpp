// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/random.hpp"

#include <algorithm>
#include <cerrno>

#include <sys/types.h>
#include <sys/random.h>

namespace ostlink::sys {

std::expected<void, IoError> fill_random(std::span<uint8_t> out) {
  // getentropy reads the kernel's source on Linux and macOS alike and hands
  // out at most 256 bytes per call.
  constexpr size_t kMaxChunk = 256;
  while (!out.empty()) {
    const size_t n = std::min(out.size(), kMaxChunk);
    if (::getentropy(out.data(), n) != 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    out = out.subspan(n);
  }
  return {};
}

}  // namespace ostlink::sys
