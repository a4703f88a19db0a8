// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/directory.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/fd.hpp"

namespace ostlink::sys {

std::expected<void, IoError> ensure_directory(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  const auto what = "cannot create directory " + dir.string();
  if (::mkdir(dir.c_str(), mode) != 0) return std::unexpected(IoError::last().about(what));
  // The mode is set on what we hold: a link swapped in after mkdir must not
  // lead the chmod to somebody else's directory.
  auto fd = open(dir.string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error().about(what));
  if (::fchmod(fd->get(), mode) != 0) return std::unexpected(IoError::last().about(what));
  return {};
}

std::expected<void, IoError> fsync_directory(const std::filesystem::path& dir) {
  auto fd = open(dir.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return fsync(fd->get());
}

}  // namespace ostlink::sys
