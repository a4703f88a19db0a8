// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A private directory of one run: made by mkdtemp (so mode 0700 and a name no
// other process can have picked), removed with everything in it when the
// owner lets go of it. Move-only; removal never fails loudly, because it runs
// on the way out of paths that already carry their own result.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sys/io_error.hpp"

namespace ostlink::sys {

class TempDir {
 public:
  // `prefix` is followed by six random letters and digits, inside `parent`.
  static std::expected<TempDir, IoError> create(const std::filesystem::path& parent,
                                                std::string_view prefix);
  // The same for a directory that will hold the socket `socket_name`: when
  // that path would not fit a socket address under `parent` (a long TMPDIR),
  // the directory is made in /tmp instead, by mkdtemp just the same, so it is
  // just as private.
  static std::expected<TempDir, IoError> create_for_socket(const std::filesystem::path& parent,
                                                           std::string_view prefix, std::string_view socket_name);

  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { remove(); }

  const std::filesystem::path& path() const { return path_; }
  // Gives the directory another name in the same parent, in one step; it
  // keeps its old name when that fails.
  std::expected<void, IoError> rename_to(const std::filesystem::path& path);
  // Removes the directory and its contents now; failures are ignored.
  void remove();

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The directory for temporary files: TMPDIR as read at start-up when it is
// set and not empty, else /tmp.
std::filesystem::path temp_parent(const std::optional<std::string>& tmpdir);

}  // namespace ostlink::sys
