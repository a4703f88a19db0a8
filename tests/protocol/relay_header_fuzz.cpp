// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The relay's header line, any bytes: a line that reads must be exactly the
// one relay_header writes for what it read, so serve believes no spelling its
// own relay would not send. The SSH_CONNECTION reader may only yield an
// address that writes a header which reads back to it.
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/relay_header.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto header = parse_relay_header(text)) {
    if (relay_header(header->source) != std::string(text) + "\n") std::abort();
  }
  for (const auto& source : {client_of_ssh_connection(text), server_of_ssh_connection(text)}) {
    if (!source) continue;
    std::string line = relay_header(source);
    line.pop_back();
    const auto back = parse_relay_header(line);
    if (!back || back->source != source) std::abort();
  }
  return 0;
}
