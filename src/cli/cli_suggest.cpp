// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_suggest.hpp"

#include "protocol/edit_distance.hpp"

namespace ostlink::cli_detail {

std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string_view> candidates) {
  // A word this long is no typo of our short names; and the table below
  // grows with its square.
  if (word.size() > 64) return std::nullopt;
  std::optional<std::string> best;
  size_t best_edits = 3;
  for (const auto candidate : candidates) {
    const size_t n = protocol::edit_distance(word, candidate);
    if (n < best_edits && 2 * n < word.size()) {
      best_edits = n;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace ostlink::cli_detail
