// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Base45 both ways on the same bytes. Read as text, whatever decodes must
// encode back to the very same text: the encoding has exactly one spelling, so
// the decoder accepts nothing the encoder cannot write. Read as data, the
// bytes must encode to text of the promised length that decodes back to them.
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "protocol/base45.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = base45_decode(text);
  if (bytes && base45_encode(*bytes) != text) std::abort();

  const auto encoded = base45_encode(std::span(data, size));
  if (encoded.size() != 3 * (size / 2) + 2 * (size % 2)) std::abort();
  const auto back = base45_decode(encoded);
  if (!back || !std::ranges::equal(*back, std::span(data, size))) std::abort();
  return 0;
}
