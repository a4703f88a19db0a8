// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// How `list` and `remove` show a recorded device name so that no name can
// pass for anything else on the screen: a name is always in double quotes
// (a quote or backslash inside it written \" and \\), while a hand-added
// key's comment is in parentheses and ostlink's own marks in brackets, both
// outside any quotes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostlink {

// The recorded name in its normal form, quoted, at most `max_columns` columns
// with the closing quote kept when it is cut ("…" before it).
std::string quoted_name(std::string_view recorded, std::size_t max_columns);

}  // namespace ostlink
