// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/row_limits.hpp"

namespace ostlink {

keys::LineLimits row_limits(const KeyRow& row) {
  if (!row.accepted() || row.temporary) return {};
  return keys::line_limits(row.option_values, row.expiry);
}

std::string row_limits_words(const KeyRow& row, uint64_t now) {
  return keys::line_limits_words(row_limits(row), now);
}

}  // namespace ostlink
