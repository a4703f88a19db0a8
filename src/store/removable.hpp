// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Taking a line out of authorized_keys rewrites the file: a twin is written
// beside it and renamed over it, which needs write access to the directory,
// while appending needs only the file. A line that could be added but never
// removed would outlive its run, so the directory is checked before adding.
#include <filesystem>

#include "base/error.hpp"

namespace ostlink {

// Fails with "cannot pair: DIR is not writable, so the temporary pairing key
// could not be removed again" when the effective user cannot create and
// rename files in the file's directory. A directory that does not exist yet
// passes: the store creates it, as ours.
Result<void> check_line_removable(const std::filesystem::path& authorized_keys);

}  // namespace ostlink
