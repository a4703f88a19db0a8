// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// An exclusive advisory lock (flock) held on an open file. It is given back by
// unlock(), or in any case when the descriptor closes with the object, so an
// error path can never leave the lock behind.
#include <expected>
#include <optional>

#include "sys/fd.hpp"
#include "sys/io_error.hpp"

namespace ostlink::sys {

class FileLock {
 public:
  // Waits until the lock is granted. The caller has already opened and judged
  // the file; the lock only serialises processes that take it too.
  static std::expected<FileLock, IoError> acquire(Fd fd);
  // Takes the lock only if nobody holds it; nullopt when someone does.
  static std::expected<std::optional<FileLock>, IoError> try_acquire(Fd fd);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Unlocks and closes; a failure here is reported, closing happens anyway.
  std::expected<void, IoError> unlock();

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace ostlink::sys
