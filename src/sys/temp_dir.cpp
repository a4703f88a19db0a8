// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/temp_dir.hpp"

#include "sys/socket_path.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace ostlink::sys {

// Creates, renames and deletes a directory that lives as long as its TempDir. path_ carries the
// ownership: while it is set, the object deletes that directory, and an empty path, left by a move
// or by remove, owns nothing. create_for_socket only picks the parent and leaves the rest to
// create.
std::expected<TempDir, IoError> TempDir::create(const std::filesystem::path& parent,
                                                std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen letters over the X's, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(IoError::last().about("cannot create a temporary directory in " + parent.string()));
  }
  return TempDir(std::filesystem::path(pattern));
}

std::expected<TempDir, IoError> TempDir::create_for_socket(const std::filesystem::path& parent,
                                                           std::string_view prefix, std::string_view socket_name) {
  const auto fits = [&](const std::filesystem::path& dir) {
    // Six X's are as long as what mkdtemp puts there, so the length measured is the final one.
    const auto socket = dir / (std::string(prefix) + "XXXXXX") / socket_name;
    return socket.string().size() <= kMaxSocketPathBytes;
  };
  return create(fits(parent) ? parent : std::filesystem::path("/tmp"), prefix);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // Our own directory goes first; once path_ is overwritten nothing would delete it.
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

std::expected<void, IoError> TempDir::rename_to(const std::filesystem::path& path) {
  if (::rename(path_.c_str(), path.c_str()) != 0) return std::unexpected(IoError::last());
  // Follows the directory, so that remove later finds it under its new name.
  path_ = path;
  return {};
}

void TempDir::remove() {
  if (path_.empty()) return;
  std::error_code ignored;
  // The error_code overload reports file system errors without throwing, which the destructor
  // relies on.
  std::filesystem::remove_all(path_, ignored);
  path_.clear();
}

std::filesystem::path temp_parent(const std::optional<std::string>& tmpdir) {
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  return "/tmp";
}

}  // namespace ostlink::sys
