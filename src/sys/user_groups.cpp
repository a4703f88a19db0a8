// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/user_groups.hpp"

#include <cerrno>

#include <grp.h>
#include <vector>

namespace ostlink::sys {

// Looks up a group's name with getgrgid_r, doubling the buffer from 4096 bytes up to 4 MiB while
// ERANGE says the entry does not fit. An interrupted call is repeated; other errors give nullopt,
// just like an unknown group.
std::optional<std::string> group_name(gid_t gid) {
  std::vector<char> buf(4096);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (!found || !found->gr_name) return std::nullopt;
    return std::string(found->gr_name);
  }
}

}  // namespace ostlink::sys
