// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/file_lock.hpp"

#include <cerrno>

#include <sys/file.h>

namespace ostlink::sys {
namespace {

// Retries flock when a signal interrupts it, for both ways of taking the lock and for giving it
// back. Both acquiring functions own the descriptor they are passed, so a failure closes it and
// success moves it into the returned lock.
std::expected<void, IoError> flock_retrying(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace

std::expected<FileLock, IoError> FileLock::acquire(Fd fd) {
  auto locked = flock_retrying(fd.get(), LOCK_EX);
  if (!locked) return std::unexpected(locked.error());
  return FileLock(std::move(fd));
}

std::expected<std::optional<FileLock>, IoError> FileLock::try_acquire(Fd fd) {
  auto locked = flock_retrying(fd.get(), LOCK_EX | LOCK_NB);
  if (!locked) {
    if (locked.error().code == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(locked.error());
  }
  return FileLock(std::move(fd));
}

std::expected<void, IoError> FileLock::unlock() {
  if (!fd_) return {};
  auto unlocked = flock_retrying(fd_.get(), LOCK_UN);
  // Runs even when unlocking failed; of two errors, the one from unlocking is returned.
  auto closed = fd_.close();
  if (!unlocked) return unlocked;
  return closed;
}

}  // namespace ostlink::sys
