// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/path_glob.hpp"

#include <glob.h>

namespace ostlink::sys {

// Copies each name glob(3) finds into its own path before globfree releases the list; a nonzero
// result, no match included, leaves the vector empty.
std::vector<std::filesystem::path> glob_paths(const std::string& pattern) {
  glob_t found{};
  std::vector<std::filesystem::path> paths;
  if (::glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return paths;
}

}  // namespace ostlink::sys
