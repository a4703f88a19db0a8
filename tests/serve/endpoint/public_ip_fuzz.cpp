// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The public address service's answer, as curl hands it over. An accepted
// answer must be one address whose standard text reads back as itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "serve/endpoint/interface_filter.hpp"
#include "serve/endpoint/public_ip.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::serve;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  const auto address = parse_public_ip(answer);
  if (!address) return 0;
  const auto text = address_text(*address);
  if (parse_public_ip(text) != address || address_text(*parse_public_ip(text)) != text) std::abort();
  return 0;
}
