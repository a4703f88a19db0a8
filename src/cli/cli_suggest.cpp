// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "cli/cli_suggest.hpp"

#include <algorithm>
#include <vector>

namespace ostlink::cli_detail {
namespace {

// Optimal string alignment distance.
size_t edits(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string_view> candidates) {
  // A word this long is no typo of our short names; and the table below
  // grows with its square.
  if (word.size() > 64) return std::nullopt;
  std::optional<std::string> best;
  size_t best_edits = 3;
  for (const auto candidate : candidates) {
    const size_t n = edits(word, candidate);
    if (n < best_edits && 2 * n < word.size()) {
      best_edits = n;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace ostlink::cli_detail
