// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What the host user types at the endpoint menu, the port prompt and the
// manual host prompt. The first byte is the number of menu entries, the rest
// the typed line. A selection must name an entry or manual entry; a port must
// be 1 to 65535 and read back from its decimal text; a host must keep the
// limits of a pairing code and be its own checked form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serve/endpoint/endpoint.hpp"
#include "serve/endpoint/endpoint_menu.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::serve;
  if (size == 0) return 0;
  const size_t count = data[0];
  const std::string_view answer(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (const auto selection = parse_selection(answer, count)) {
    if (*selection < 1 || *selection > count + 1) std::abort();
  }
  if (const auto port = parse_port(answer)) {
    if (*port == 0 || parse_port(std::to_string(*port)) != *port) std::abort();
  }
  if (const auto host = check_host_name(answer)) {
    const bool printable = std::ranges::all_of(*host, [](char c) { return c >= 0x21 && c <= 0x7E; });
    if (host->empty() || host->size() > 253 || !printable) std::abort();
    if (check_host_name(*host) != *host) std::abort();
  }
  return 0;
}
