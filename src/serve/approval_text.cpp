// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What the host user reads of a request: the verification code, and the
// device's name quoted so that nothing in it can pass for anything else.
#include "serve/approval.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "protocol/char_width.hpp"
#include "protocol/name_form.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::serve {

std::string verification_code(const Digest& digest) {
  const uint32_t value = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                         (uint32_t{digest[2]} << 8) | uint32_t{digest[3]};
  const std::string digits = fmt::format("{:06}", value % 1000000);
  return fmt::format("{}-{}", digits.substr(0, 3), digits.substr(3));
}

std::string clean_display_name(std::string_view device_name) {
  return protocol::device_display_name(device_name);
}

namespace {

bool is_digit_like(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19); }

bool is_dash_like(char32_t c) {
  return c == U'-' || (c >= 0x2010 && c <= 0x2015) || c == 0x2212 || c == 0xFE58 || c == 0xFE63 || c == 0xFF0D;
}

constexpr size_t kMinNameColumns = 12;
constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string quoted_name(std::string_view display_name, size_t max_columns) {
  max_columns = std::max(max_columns, kMinNameColumns);
  // The characters as shown, each with the columns it takes.
  std::vector<std::pair<std::string, size_t>> pieces;
  std::vector<char32_t> chars;
  for (std::string_view rest = display_name; !rest.empty();) {
    auto c = protocol::next_code_point(rest);
    chars.push_back(c ? *c : 0xFFFD);
  }
  for (size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (protocol::is_unicode_whitespace(c)) {
      if (!pieces.empty() && pieces.back().first == " ") continue;
      pieces.push_back({" ", 1});
      continue;
    }
    std::string piece;
    size_t columns = static_cast<size_t>(std::max(protocol::column_width(c), 0));
    const bool between_digits = i > 0 && i + 1 < chars.size() && is_digit_like(chars[i - 1]) &&
                                is_digit_like(chars[i + 1]);
    if (c == U'"' || c == U'\\' || (is_dash_like(c) && between_digits)) {
      piece += '\\';
      ++columns;
    }
    protocol::append_utf8(piece, c);
    pieces.push_back({std::move(piece), columns});
  }
  size_t total = 2;
  for (const auto& p : pieces) total += p.second;
  std::string out = "\"";
  if (total <= max_columns) {
    for (const auto& p : pieces) out += p.first;
  } else {
    size_t used = 2 + 1;  // the quotes and the ellipsis
    for (const auto& p : pieces) {
      if (used + p.second > max_columns) break;
      used += p.second;
      out += p.first;
    }
    out += kEllipsis;
  }
  out += '"';
  return out;
}

ApprovalBlock approval_block(std::string_view display_name, const std::optional<protocol::RequestSource>& source,
                             std::string_view account, std::string_view code, bool another_device_asked,
                             std::optional<unsigned> terminal_columns, std::string_view limits) {
  const std::string from =
      source ? fmt::format("from {}", protocol::source_text(*source)) : std::string("from an unknown address");
  const std::string tail = account.empty() ? fmt::format(" ({}) wants SSH access", from)
                                           : fmt::format(" ({}) wants SSH access as {}", from, account);
  // The whole line fits the terminal; off a terminal the name's own bound
  // of 80 columns (and its quotes) holds.
  size_t name_columns = 82;
  if (terminal_columns && *terminal_columns > 0) {
    const size_t width = *terminal_columns;
    // One column spare: some terminals wrap a line that fills the last one.
    name_columns = width > tail.size() + 1 ? std::min<size_t>(width - tail.size() - 1, name_columns) : 0;
  }
  ApprovalBlock block;
  const std::string limit_line = limits.empty() ? std::string() : fmt::format("Limits: {}\n", limits);
  block.out = fmt::format("\n{}{}\n{}Check that the phone shows the code {}.\n", quoted_name(display_name, name_columns),
                          tail, limit_line, code);
  if (another_device_asked) {
    block.err = "warning: another device already asked in this window: someone else may have the code\n";
  }
  return block;
}

}  // namespace ostlink::serve
