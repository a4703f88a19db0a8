// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostlink::sys {

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<void, IoError> Fd::close() {
  int fd = release();
  if (fd < 0) return {};
  // Retrying close() after EINTR can close a reused descriptor; report it.
  if (::close(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<Fd, IoError> open(const std::string& path, int flags, mode_t mode) {
  return open_at(AT_FDCWD, path, flags, mode);
}

std::expected<Fd, IoError> open_at(int dir_fd, const std::string& name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dir_fd, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<struct stat, IoError> fstat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::last());
  return st;
}

std::expected<void, IoError> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<size_t, IoError> read_some(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<size_t, IoError> peek_some(int fd, std::span<char> buf) {
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<std::string, IoError> read_all(int fd) {
  auto out = read_bounded(fd, std::numeric_limits<size_t>::max() - 1);
  if (!out) return std::unexpected(out.error());
  return std::move(**out);
}

std::expected<std::optional<std::string>, IoError> read_bounded(int fd, size_t limit) {
  // Read straight into the string, sized from the file when it is one, so a
  // file of megabytes is neither bounced through a small buffer nor grown
  // and copied many times over.
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte more to see the end (or that the file goes on past the limit).
    out.reserve(std::min(static_cast<size_t>(st.st_size), limit) + 1);
  }
  for (;;) {
    const size_t old = out.size();
    if (old > limit) return std::nullopt;
    const size_t grown = out.capacity() > old ? out.capacity() : std::max<size_t>(2 * old, 65536);
    const size_t size = std::min(grown, limit + 1);
    std::expected<size_t, IoError> got = 0;
    out.resize_and_overwrite(size, [&](char* data, size_t n) {
      got = read_some(fd, {data + old, n - old});
      return got ? old + *got : old;
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
  }
}

std::expected<void, IoError> fsync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace ostlink::sys
