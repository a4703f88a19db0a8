// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A server's first bytes, whatever they are: the verdict depends on the
// start only, so any bytes added after a verdict of SSH or penalties keep it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sshd/ssh_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostlink::sshd;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto greeting = classify_greeting(bytes);
  if (greeting == Greeting::Ssh && !bytes.starts_with("SSH-")) std::abort();
  if (greeting != Greeting::NotSsh && classify_greeting(std::string(bytes) + "\r\nmore") != greeting) std::abort();
  return 0;
}
