// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The files a shell pattern names, sorted, as glob(3) gives them; no match
// and an unreadable directory both give none, as for sshd's Include.
#include <filesystem>
#include <string>
#include <vector>

namespace ostlink::sys {

std::vector<std::filesystem::path> glob_paths(const std::string& pattern);

}  // namespace ostlink::sys
