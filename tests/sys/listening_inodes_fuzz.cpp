// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Feeds bytes as /proc/net/tcp to the reader of listening sockets; the first
// two bytes pick the port. Every inode found is non-zero.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sys/listening_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint16_t port = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  for (unsigned long inode : ostlink::sys::listening_inodes(text, port)) {
    if (inode == 0) std::abort();
  }
  return 0;
}
