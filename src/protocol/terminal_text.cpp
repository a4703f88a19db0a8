// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/terminal_text.hpp"

#include <fmt/format.h>

#include "protocol/char_width.hpp"
#include "protocol/name_form.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

// Stacked marks draw above and below the line, over the lines around it.
constexpr int kMaxMarksPerCharacter = 3;

}  // namespace

std::string visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  int marks = 0;
  while (!text.empty()) {
    const char32_t c = next_code_point(text).value_or(U'\uFFFD');
    if (is_control_character(c)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      marks = 0;
    } else if (is_invisible_format(c)) {
      out += fmt::format("\\u{{{:04x}}}", static_cast<unsigned>(c));
      marks = 0;
    } else if (column_width(c) == 0) {
      // Shown whole, but marks past a few stack over the lines around.
      if (++marks <= kMaxMarksPerCharacter) append_utf8(out, c);
    } else {
      marks = 0;
      append_utf8(out, c);
    }
  }
  return out;
}

std::string terminal_label(std::string_view text, std::size_t max_columns) {
  std::string kept;
  std::size_t columns = 0;
  int marks = 0;
  while (!text.empty()) {
    const char32_t c = next_code_point(text).value_or(U'\uFFFD');
    if (is_control_character(c) || is_invisible_format(c)) continue;
    const int width = column_width(c);
    if (width == 0) {
      // A mark needs a character to sit on, and only a few fit on one.
      if (kept.empty() || ++marks > kMaxMarksPerCharacter) continue;
    } else {
      marks = 0;
    }
    // With 79 of 80 columns used, a character two wide would make 81 and ends the label. A mark
    // adds 0, so it still fits on a full line.
    if (columns + static_cast<std::size_t>(width) > max_columns) break;
    columns += static_cast<std::size_t>(width);
    append_utf8(kept, c);
  }
  return kept;
}

std::string device_display_name(std::string_view device_name) {
  std::string name = normal_name(device_name);
  if (name.empty()) return "Unknown device";
  return name;
}

}  // namespace ostlink::protocol
