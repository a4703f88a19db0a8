// The bare-key rule on arbitrary text; an accepted line must be accepted again
// as itself (the canonical form is a fixed point).
#include <cstdlib>
#include <string_view>

#include "protocol/bare_key.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto key = ostlink::protocol::parse_bare_public_key(text);
  if (!key) return 0;
  const auto again = ostlink::protocol::parse_bare_public_key(key->line);
  if (!again || again->line != key->line) std::abort();
  return 0;
}
