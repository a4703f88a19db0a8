// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The terminal as the commands use it: whole-line answers read straight from
// the input descriptor (unbuffered, so nothing typed ahead is swallowed before
// the approval prompt polls the same descriptor), output and prompts written
// and flushed at once. Tests hand in pipes.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/io_error.hpp"

namespace ostlink::sys {

struct Console {
  int in = 0;
  int out = 1;
  int err = 2;

  std::expected<void, IoError> write_out(std::string_view text) const;
  std::expected<void, IoError> write_err(std::string_view text) const;
  // One line without its line feed; end of input reads as an empty line.
  // Far more than any menu answer or host name: a longer line is an error.
  static constexpr size_t kMaxLineBytes = 4096;
  std::expected<std::string, IoError> read_line() const;
  // The same, but nothing when input has ended before any byte of the line.
  std::expected<std::optional<std::string>, IoError> read_line_or_end() const;
};

// y/yes in any ASCII case, whitespace around allowed; anything else is no.
bool parse_answer(std::string_view line);

}  // namespace ostlink::sys
