// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/console.hpp"

#include <fmt/format.h>

#include "sys/fd.hpp"

namespace ostlink::sys {

// Writes text to and reads lines from the three descriptors in Console, naming the stream when a
// write or read fails. Both line readers share the loop in read_line_or_end, and parse_answer
// judges a finished line.
std::expected<void, IoError> Console::write_out(std::string_view text) const {
  auto r = write_all(out, text);
  if (!r) return std::unexpected(r.error().about("cannot write to standard output"));
  return r;
}

std::expected<void, IoError> Console::write_err(std::string_view text) const {
  auto r = write_all(err, text);
  if (!r) return std::unexpected(r.error().about("cannot write to standard error"));
  return r;
}

std::expected<std::string, IoError> Console::read_line() const {
  auto line = read_line_or_end();
  if (!line) return std::unexpected(line.error());
  return line->value_or(std::string());
}

std::expected<std::optional<std::string>, IoError> Console::read_line_or_end() const {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = read_some(in, {&c, 1});
    if (!n) return std::unexpected(n.error().about("cannot read standard input"));
    if (*n == 0 && line.empty()) return std::nullopt;
    // Input that ends after "ye" still gives "ye", and a lone line feed gives an empty string, not
    // nullopt.
    if (*n == 0 || c == '\n') return line;
    // Tested before appending: 4096 bytes and a line feed pass, while a 4097th byte fails and
    // leaves the rest of the line unread.
    if (line.size() == kMaxLineBytes) {
      return std::unexpected(IoError::custom(fmt::format("the answer is longer than {} bytes", kMaxLineBytes)));
    }
    line += c;
  }
}

bool parse_answer(std::string_view line) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  // For " Yes\r" the bounds are 1 and 3, so the length is 3.
  std::string word(line.substr(first, line.find_last_not_of(kSpace) - first + 1));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "y" || word == "yes";
}

}  // namespace ostlink::sys
