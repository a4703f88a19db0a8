// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/host_name.hpp"

#include <climits>

#include <unistd.h>

namespace ostlink::sys {

std::optional<std::string> host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace ostlink::sys
