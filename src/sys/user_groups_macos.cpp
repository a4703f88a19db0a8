// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <grp.h>

#include <algorithm>
#include <unistd.h>

#include "sys/user_groups.hpp"

namespace ostlink::sys {

// getgrouplist takes int group ids here.
std::vector<std::string> group_names(const AccountEntry& user) {
  std::vector<int> gids(64);
  int count = static_cast<int>(gids.size());
  // count goes in as the room available and comes back changed, so it is set again after each
  // doubling: 64, 128, 256 and so on, with 65536 as the bound.
  while (::getgrouplist(user.name.c_str(), static_cast<int>(user.gid), gids.data(), &count) < 0 &&
         gids.size() < 65536) {
    gids.resize(gids.size() * 2);
    count = static_cast<int>(gids.size());
  }
  // Drops the unused places, whose zeros would otherwise be looked up as group 0.
  gids.resize(static_cast<size_t>(std::max(count, 0)));
  std::vector<std::string> names;
  for (int gid : gids) {
    if (auto name = group_name(static_cast<gid_t>(gid))) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace ostlink::sys
