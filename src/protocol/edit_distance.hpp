// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// How many edits turn one text into another, for "did you mean" hints: a
// person in a hurry types "--tll", "Pixle 8" or one wrong character of a
// fingerprint. Counted in code points, so an accent is one edit.
#include <cstddef>
#include <string_view>

namespace ostlink::protocol {

// Texts longer than this are no typo of anything we name; the work grows with
// the square of the length.
inline constexpr std::size_t kMaxEditedLength = 128;

// The optimal string alignment distance (insertions, deletions, substitutions
// and swaps of two neighbours) between two UTF-8 texts; bad bytes count as
// U+FFFD. A text longer than kMaxEditedLength code points is kMaxEditedLength
// edits from anything.
std::size_t edit_distance(std::string_view a, std::string_view b);

// The same, but only as far as `limit`: any distance above it is limit + 1.
// It looks at the cells within `limit` of the diagonal alone, so asking it of
// every key in a large file stays cheap.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace ostlink::protocol
