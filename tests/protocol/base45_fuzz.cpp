// Base45 decoding must never crash, and whatever decodes must encode back to
// the very same text (the encoding has exactly one spelling).
#include <cstdlib>
#include <string_view>

#include "protocol/base45.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = ostlink::protocol::base45_decode(text);
  if (bytes && ostlink::protocol::base45_encode(*bytes) != text) std::abort();
  return 0;
}
