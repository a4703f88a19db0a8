// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A quick look at an authorized_keys line that tells, for nearly every line,
// that it cannot hold the key a fingerprint (or its start) or a recorded
// device name selects, without reading the line as sshd does. It may let
// through lines that turn out not to hold that key (they are then read
// whole); it never turns away one that does, whatever its spelling.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keys/fingerprint.hpp"

namespace ostlink::keys {

struct QuickPickFor {
  std::optional<Digest> fingerprint;   // a whole fingerprint's digest
  std::string fingerprint_start;       // "SHA256:" and a start of one
  std::optional<std::string> display_name;  // a recorded name, as device_display_name shows it
};

class QuickKeyPick {
 public:
  explicit QuickKeyPick(QuickPickFor wanted) : wanted_(std::move(wanted)) {}

  // False only when the line (without its line feed) surely holds none of
  // the wanted: no key of that fingerprint, no record of that name.
  bool may_hold(std::string_view line) const;

 private:
  bool token_may_hold(std::string_view token) const;
  bool record_may_name(std::string_view visible) const;

  QuickPickFor wanted_;
};

}  // namespace ostlink::keys
