// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <grp.h>

#include <algorithm>

#include "sys/user_groups.hpp"

namespace ostlink::sys {

std::vector<std::string> group_names(const AccountEntry& user) {
  std::vector<gid_t> gids(64);
  int count = static_cast<int>(gids.size());
  // Too few places: the call says how many it needs.
  while (::getgrouplist(user.name.c_str(), user.gid, gids.data(), &count) < 0 &&
         count > static_cast<int>(gids.size())) {
    gids.resize(static_cast<size_t>(count));
  }
  gids.resize(static_cast<size_t>(std::max(count, 0)));
  std::vector<std::string> names;
  for (gid_t gid : gids) {
    if (auto name = group_name(gid)) names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace ostlink::sys
