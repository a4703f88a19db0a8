// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file read a line at a time from its end: the newest lines of a log come
// first, and reading can stop as soon as they answer. Memory stays a block
// and the longest line kept; a line longer than that is passed over.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "sys/io_error.hpp"

namespace ostlink::sys {

class ReverseLines {
 public:
  static constexpr size_t kBlock = 64 * 1024;
  static constexpr size_t kLongestLine = 64 * 1024;

  // Reads the first `size` bytes of the file open on `fd`, the last line first.
  ReverseLines(int fd, uint64_t size) : fd_(fd), pos_(size) {}

  // The line before the one last returned, without its line feed; nullopt
  // before the start. The view holds until the next call.
  std::expected<std::optional<std::string_view>, IoError> previous();

 private:
  std::expected<void, IoError> read_block();

  int fd_;
  uint64_t pos_;          // the file's bytes before this are not read yet
  std::string buf_;       // read bytes not yet handed out, from `pos_` on
  size_t keep_ = std::string::npos;  // what stays of buf_ at the next call
  bool skipping_ = false;  // inside a line too long to keep
  bool done_ = false;
};

}  // namespace ostlink::sys
