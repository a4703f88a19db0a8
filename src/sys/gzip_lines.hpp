// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A gzip file (one member or several, as logrotate's compress leaves them)
// read a line at a time from its start. gzip cannot be read from the end, so
// a rotated log is read forward once. A line longer than the longest kept is
// passed over.
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/io_error.hpp"

namespace ostlink::sys {

class GzipLines {
 public:
  static constexpr size_t kLongestLine = 64 * 1024;

  explicit GzipLines(int fd);
  GzipLines(GzipLines&&) noexcept;
  ~GzipLines();

  // The next line without its line feed, or nullopt at the end. The view
  // holds until the next call. Damaged data is an error.
  std::expected<std::optional<std::string_view>, IoError> next();

  struct Stream;

 private:
  std::expected<bool, IoError> inflate_more();

  int fd_;
  std::unique_ptr<Stream> stream_;
  std::string in_;
  std::string out_;        // inflated bytes not yet handed out, from `begin_`
  size_t begin_ = 0;
  std::string line_;       // a line too long to keep is passed over
  bool skipping_ = false;
  bool input_done_ = false;
  bool output_done_ = false;
};

}  // namespace ostlink::sys
