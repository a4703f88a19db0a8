// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/line_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

// Large enough that a file of megabytes takes few reads, small enough to
// stay in cache; a longer line makes it grow.
constexpr size_t kInitialBytes = size_t{256} << 10;

}  // namespace

std::expected<std::optional<std::string_view>, IoError> LineReader::next() {
  for (;;) {
    const char* data = buffer_.data();
    const void* feed = end_ > scanned_ ? std::memchr(data + scanned_, '\n', end_ - scanned_) : nullptr;
    if (feed != nullptr) {
      const size_t stop = static_cast<size_t>(static_cast<const char*>(feed) - data) + 1;
      const std::string_view line(data + begin_, stop - begin_);
      offset_ = consumed_;
      consumed_ += line.size();
      begin_ = scanned_ = stop;
      return line;
    }
    scanned_ = end_;
    if (at_end_) {
      if (begin_ == end_) return std::nullopt;
      const std::string_view line(data + begin_, end_ - begin_);
      offset_ = consumed_;
      consumed_ += line.size();
      begin_ = scanned_ = end_;
      return line;
    }
    // Keep the start of the unfinished line and make room after it.
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      scanned_ -= begin_;
      begin_ = 0;
    }
    if (end_ == buffer_.size()) {
      // Never more than the limit and the one byte that shows it passed
      // (end_ is within the limit here, or next() would have failed).
      const size_t grown = buffer_.empty() ? kInitialBytes : 2 * buffer_.size();
      buffer_.resize(limit_ < SIZE_MAX ? std::min(grown, limit_ + 1) : grown);
    }
    auto got = read_some(fd_, std::span(buffer_.data() + end_, buffer_.size() - end_));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) at_end_ = true;
    total_ += *got;
    if (total_ > limit_) return std::unexpected(IoError::from_errno(EFBIG));
    end_ += *got;
  }
}

}  // namespace ostlink::sys
