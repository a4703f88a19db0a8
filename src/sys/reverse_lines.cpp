// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/reverse_lines.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace ostlink::sys {

// Hands out lines from the end of a file by putting blocks in front of a buffer until it holds a
// line feed. Position and buffer change only once a block is complete, so a failed read leaves
// both as they were. For "a\nb\n" the results are "", "b" and "a".
std::expected<void, IoError> ReverseLines::read_block() {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, pos_));
  std::string block(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, block.data() + got, n - got, static_cast<off_t>(pos_ - n + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(IoError::last());
    // The file was cut short under us: what is gone is no longer a line.
    if (r == 0) return std::unexpected(IoError::custom("the file became shorter while it was read"));
    got += static_cast<size_t>(r);
  }
  pos_ -= n;
  buf_.insert(0, block);
  return {};
}

std::expected<std::optional<std::string_view>, IoError> ReverseLines::previous() {
  // The returned line is cut off only now, because the caller's view pointed into the buffer until
  // this call.
  if (keep_ != std::string::npos) {
    buf_.resize(keep_);
    keep_ = std::string::npos;
  }
  while (!done_) {
    const size_t newline = buf_.rfind('\n');
    if (newline != std::string::npos) {
      if (skipping_ || buf_.size() - newline - 1 > kLongestLine) {
        skipping_ = false;
        buf_.resize(newline);
        continue;
      }
      keep_ = newline;
      return std::string_view(buf_).substr(newline + 1);
    }
    if (pos_ == 0) {
      done_ = true;
      if (skipping_ || buf_.size() > kLongestLine) break;
      keep_ = 0;
      return std::string_view(buf_);
    }
    // The tail of an overlong line is dropped at once to bound memory; skipping_ then discards its
    // remaining front part.
    if (buf_.size() > kLongestLine) {
      skipping_ = true;
      buf_.clear();
    }
    if (auto r = read_block(); !r) return std::unexpected(r.error());
  }
  return std::nullopt;
}

}  // namespace ostlink::sys
