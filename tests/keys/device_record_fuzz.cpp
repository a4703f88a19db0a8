// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The comment of an enrolled line. A parsed record must have exactly one
// spelling (written back, it is the same text), and the quick reading of a
// line that ends in these bytes must agree with the key library's.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/device_record.hpp"
#include "keys/fingerprint.hpp"
#include "keys/key_line.hpp"

namespace {

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";

void check_line(const std::string& line) {
  const auto quick = ostlink::keys::summarize_key_line(line);
  const auto full = ostlink::keys::read_key_line(line);
  if (quick.has_value() != full.has_value()) std::abort();
  if (!full) return;
  const auto fingerprint = ostlink::keys::fingerprint_text(full->key.get());
  if (!fingerprint || *fingerprint != quick->fingerprint || quick->comment != full->comment ||
      quick->options != full->options) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (const auto record = ostlink::keys::parse_record_field(input)) {
    if (ostlink::keys::record_field(*record) != input) std::abort();
  }
  const auto split = ostlink::keys::split_comment(input);
  if (!std::string_view(input).starts_with(split.own)) std::abort();
  check_line(std::string(kKey) + " " + input);
  check_line(input + " " + std::string(kKey));
  return 0;
}
