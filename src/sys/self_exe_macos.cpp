// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/self_exe.hpp"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <mach-o/dyld.h>

namespace ostlink::sys {

std::expected<std::filesystem::path, IoError> self_exe() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size it needs
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    return std::unexpected(IoError::custom("could not get the executable path"));
  }
  // dyld may answer with a relative path or one through symbolic links.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(buf.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(IoError::last());
  return std::filesystem::path(resolved.get());
}

}  // namespace ostlink::sys
