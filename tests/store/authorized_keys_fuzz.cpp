// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Key identity of one authorized_keys line. Every input is tried twice: as a
// whole line, and as an options field in front of a valid key, so the time is
// spent in the quote and escape scanning. A computed identity must be a bare
// key line that is its own identity, the bare-key rule must accept it as
// that same line (the two readers agree on what a key is), and the quick
// comparison must agree with sshd's reading of the line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/sshd_line.hpp"
#include "protocol/bare_key.hpp"
#include "store/authorized_keys.hpp"

namespace {

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";

void check(std::string_view line) {
  static const auto matcher = ostlink::keys::IdentityMatcher::for_entry(kKey);
  const auto read = ostlink::keys::read_sshd_line(line);
  if (!matcher || matcher->matches(line) != (read && read->key.identity() == matcher->identity())) std::abort();
  const auto identity = ostlink::entry_key_identity(line);
  if (!identity) return;
  const auto again = ostlink::entry_key_identity(*identity);
  if (!again || *again != *identity) std::abort();
  const auto bare = ostlink::protocol::parse_bare_public_key(*identity);
  if (!bare || bare->line != *identity) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  check(input + " " + std::string(kKey) + " comment");
  return 0;
}
