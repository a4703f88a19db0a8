// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A descriptor read a line at a time through one reused buffer: a file of
// any length costs about the same small memory, and nothing is allocated or
// faulted in per line.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "sys/io_error.hpp"

namespace ostlink::sys {

class LineReader {
 public:
  // Past `limit` bytes of the stream, next() fails with EFBIG ("File too
  // large") instead of reading on.
  LineReader(int fd, size_t limit) : fd_(fd), limit_(limit) {}

  // The next line with its line feed (the last line of the stream may have
  // none), or nullopt at the end. The view holds until the next call.
  std::expected<std::optional<std::string_view>, IoError> next();
  // Where in the stream the line last returned starts.
  uint64_t offset() const { return offset_; }
  // How much of the stream the lines returned so far hold: at the end, all
  // that was read.
  uint64_t consumed() const { return consumed_; }
  // After the end: reads on, for a file that may have grown since.
  void resume() { at_end_ = false; }

 private:
  int fd_;
  size_t limit_;
  std::vector<char> buffer_;
  size_t begin_ = 0;     // the unread part is [begin_, end_)
  size_t end_ = 0;
  size_t scanned_ = 0;   // [begin_, scanned_) holds no line feed
  uint64_t consumed_ = 0;  // bytes of the stream before buffer_[begin_]
  uint64_t offset_ = 0;
  uint64_t total_ = 0;   // bytes read from the descriptor
  bool at_end_ = false;
};

}  // namespace ostlink::sys
