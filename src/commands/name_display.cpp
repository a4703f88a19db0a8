// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/name_display.hpp"

#include "protocol/char_width.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink {
namespace {

// Normalizes a recorded name, escapes it and only then measures it, so the backslashes added by
// escaping count toward the column limit.
constexpr std::string_view kCut = "\u2026";

std::size_t columns(std::string_view text) {
  std::size_t n = 0;
  while (!text.empty()) {
    // Each call takes one code point off the front of text, which ends the loop; an undecodable
    // one is measured as '?'.
    n += static_cast<std::size_t>(protocol::column_width(protocol::next_code_point(text).value_or(U'?')));
  }
  return n;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string quoted_name(std::string_view recorded, std::size_t max_columns) {
  const std::string inner = escaped(protocol::device_display_name(recorded));
  // A limit under 4 has no room for two quotes, the ellipsis and any name, so the name comes back
  // whole. At 10, 8 columns fit and 9 are cut to 7.
  if (max_columns < 4 || columns(inner) + 2 <= max_columns) return "\"" + inner + "\"";
  std::string cut = protocol::terminal_label(inner, max_columns - 3);
  // Never end on a lone escaping backslash: it would seem to escape the quote.
  std::size_t backslashes = 0;
  while (backslashes < cut.size() && cut[cut.size() - 1 - backslashes] == '\\') ++backslashes;
  // An even run is whole escaped pairs; an odd one lost the character its last backslash escaped.
  if (backslashes % 2 == 1) cut.pop_back();
  return "\"" + cut + std::string(kCut) + "\"";
}

}  // namespace ostlink
