// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/release_grammar.hpp"

#include <array>

namespace ostlink::keys {

ReleaseGrammar grammar_of(const SshdRelease& release) {
  if (!release.known()) return {};
  auto from = [&](int major, int minor) { return release.at_least(major, minor); };
  return ReleaseGrammar{
      .security_keys = from(8, 2),
      .webauthn_name = from(8, 3),
      .touch_required = from(8, 2),
      .verify_required = from(8, 4),
      .permit_limit = from(8, 2),
      .environment_limit = from(8, 7),
      .utc_expiry = from(9, 1),
      .mask_needs_digit = from(9, 1),
      .mask_strtonum = from(10, 0),
      .required_rsa_size = from(9, 1),
      .dsa = !from(9, 8),
      .short_blob_names = !from(9, 9),
  };
}

std::span<const SshdRelease> distinct_grammars() {
  static constexpr std::array<SshdRelease, 9> kReleases = {{
      {10, 0}, {9, 9}, {9, 8}, {9, 1}, {8, 7}, {8, 4}, {8, 3}, {8, 2}, {8, 0},
  }};
  return kReleases;
}

}  // namespace ostlink::keys
