// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/ways_in.hpp"

#include "keys/line_verdict.hpp"

#include <algorithm>
#include <cctype>

namespace ostlink {
namespace {

// sshd takes option names in any case.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

bool WaysIn::query_can_judge(const KeyRow& row) const {
  const std::string& source = query_->target().host;  // the loopback the query comes from
  for (const auto& option : row.option_values) {
    if (!iequals(option.name, "from")) continue;
    if (!option.value || keys::sshd_from_match(source, *option.value) != 1) return false;
  }
  return true;
}

bool WaysIn::counts(const KeyRow& row) {
  if (!row.usable()) return false;
  if (!query_ || query_failed_ || !query_can_judge(row)) return true;
  if (auto known = answers_.find(row.identity); known != answers_.end()) return known->second;
  auto answer = query_->ask(row.identity);
  if (!answer) {
    // Not asked is not refused: the verdict stands, as without a query.
    query_failed_ = true;
    return true;
  }
  const bool admitted = *answer == sshd::KeyAnswer::Admits;
  answers_.emplace(row.identity, admitted);
  return admitted;
}

}  // namespace ostlink
