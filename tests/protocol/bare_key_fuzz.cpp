// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The bare-key rule on arbitrary text. An accepted line must be accepted again
// as itself (the canonical form is a fixed point), and the authorized_keys
// reader must find the same key in it: a key the rule lets through to the
// approval is a key the store can add and find again.
#include <cstdlib>
#include <string_view>

#include "protocol/bare_key.hpp"
#include "store/authorized_keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = ostlink::protocol::parse_bare_public_key(text);
  if (!key) return 0;
  const auto again = ostlink::protocol::parse_bare_public_key(key->line);
  if (!again || again->line != key->line) std::abort();
  const std::string_view line = key->line;
  const auto identity = ostlink::entry_key_identity(line);
  if (!identity || *identity != line.substr(0, line.find(' ', line.find(' ') + 1))) std::abort();
  return 0;
}
