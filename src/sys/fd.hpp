// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A file descriptor that closes itself. Move-only; release() hands it on.
// Syscall helpers retry on EINTR and report errno as an IoError.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);
  // close() whose failure matters (after writing data that must land).
  std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

std::expected<Fd, IoError> open(const std::string& path, int flags, mode_t mode = 0);
std::expected<Fd, IoError> open_at(int dir_fd, const std::string& name, int flags, mode_t mode = 0);
std::expected<struct stat, IoError> fstat(int fd);
// Writes every byte, looping over short writes; a write of zero bytes is the
// "write zero" error.
std::expected<void, IoError> write_all(int fd, std::string_view data);
// One read() of at most buf.size() bytes, retried on EINTR; 0 means EOF.
std::expected<size_t, IoError> read_some(int fd, std::span<char> buf);
// The same for a socket, leaving the bytes to be read again (MSG_PEEK).
std::expected<size_t, IoError> peek_some(int fd, std::span<char> buf);
// Reads to end of file.
std::expected<std::string, IoError> read_all(int fd);
// Reads to end of file, but never more than `limit` bytes plus one: a file
// or stream that goes on past the limit (/dev/zero, a pipe that never ends)
// gives nullopt instead of exhausting memory. Callers word the refusal.
std::expected<std::optional<std::string>, IoError> read_bounded(int fd, size_t limit);
std::expected<void, IoError> fsync(int fd);

}  // namespace ostlink::sys
