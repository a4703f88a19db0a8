// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The nearest name to a misspelt subcommand or option, for "did you mean"
// in a usage error: a person in a hurry types "--tll" or "sevre".
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostlink::cli_detail {

// The candidate with the fewest edits (insertions, deletions, substitutions
// and swaps of two neighbours) from `word`, if it is near enough to be a typo:
// at most 2 edits, and fewer than half of the word's length. The first such
// candidate wins a tie.
std::optional<std::string> nearest_name(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace ostlink::cli_detail
