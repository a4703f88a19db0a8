// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two things the store asks of a directory: that it exists before a file is
// created in it, and that a rename inside it reaches stable storage.
#include <expected>
#include <filesystem>

#include <sys/types.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

// When the directory's status cannot be read, creates that one directory (not
// its ancestors) and sets `mode` on it, whatever the umask took away. An
// existing directory is left as it is.
std::expected<void, IoError> ensure_directory(const std::filesystem::path& dir, mode_t mode);

// Flushes the directory itself, so an entry renamed into it survives a crash.
std::expected<void, IoError> fsync_directory(const std::filesystem::path& dir);

}  // namespace ostlink::sys
