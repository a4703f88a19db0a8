// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The directories a path really runs through, as sshd sees them when it
// decides whether to trust an authorized_keys file: links resolved, then each
// directory from "/" down opened relative to the one above it without
// following a link, and judged on what was opened.
#include <expected>
#include <filesystem>
#include <vector>

#include <sys/types.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

struct ChainLink {
  std::filesystem::path path;  // with every link resolved
  uid_t owner = 0;
  mode_t mode = 0;
};

// From "/" down to `dir` itself, which must exist.
std::expected<std::vector<ChainLink>, IoError> directory_chain(const std::filesystem::path& dir);

}  // namespace ostlink::sys
