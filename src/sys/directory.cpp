#include "sys/directory.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>

#include "sys/fd.hpp"

namespace ostlink::sys {

std::expected<void, IoError> ensure_directory(const std::filesystem::path& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  if (::mkdir(dir.c_str(), mode) != 0) return std::unexpected(IoError::last());
  if (::chmod(dir.c_str(), mode) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> fsync_directory(const std::filesystem::path& dir) {
  auto fd = open(dir.string(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!fd) return std::unexpected(fd.error());
  return fsync(fd->get());
}

}  // namespace ostlink::sys
