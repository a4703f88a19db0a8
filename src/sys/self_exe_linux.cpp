// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/self_exe.hpp"

#include <string>

#include <unistd.h>

namespace ostlink::sys {

std::expected<std::filesystem::path, IoError> self_exe() {
  // readlink does not say whether the name was cut short, so grow the buffer
  // until the answer is strictly shorter than it.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(IoError::last());
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace ostlink::sys
