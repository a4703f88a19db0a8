// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/removable.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostlink {

Result<void> check_line_removable(const std::filesystem::path& authorized_keys) {
  std::filesystem::path dir = authorized_keys.parent_path();
  if (dir.empty()) dir = ".";
  // The effective ids decide, as they do for the rename itself; a read-only
  // file system says EROFS even to root.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  if (errno != EACCES && errno != EROFS && errno != EPERM) return {};  // missing, or the store will say
  return message_error(fmt::format(
      "cannot pair: {} is not writable, so the temporary pairing key could not be removed again", dir.string()));
}

}  // namespace ostlink
