// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The quick pick of `remove` on any bytes: whenever the full reading of a
// line gives a key, picks made for that key's fingerprint, for a start of
// it and for its record's name let the line through.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "keys/quick_key_pick.hpp"
#include "protocol/terminal_text.hpp"
#include "store/key_list.hpp"

namespace {

constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";

void check(const std::string& line) {
  const auto row = ostlink::read_key_row(1, line, 1797416352);
  if (!row || !row->holds_key()) return;
  auto digest = ostlink::keys::parse_fingerprint(row->fingerprint);
  if (!digest) std::abort();
  ostlink::keys::QuickKeyPick whole({.fingerprint = *digest});
  ostlink::keys::QuickKeyPick start({.fingerprint_start = row->fingerprint.substr(0, 7 + 12)});
  if (!whole.may_hold(line) || !start.may_hold(line)) std::abort();
  if (row->record) {
    ostlink::keys::QuickKeyPick named({.display_name = ostlink::protocol::device_display_name(row->record->name)});
    if (!named.may_hold(line)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  check(input);
  // The same bytes as the options before a key, and as the comment after it.
  check(input + " " + std::string(kKey));
  check(std::string(kKey) + " " + input);
  return 0;
}
