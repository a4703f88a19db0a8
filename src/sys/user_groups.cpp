// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/user_groups.hpp"

#include <cerrno>

#include <grp.h>
#include <pwd.h>

namespace ostlink::sys {

namespace {

template <class Lookup>
std::optional<UserEntry> look_up(Lookup lookup) {
  std::vector<char> buf(4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = lookup(&entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (!found) return std::nullopt;
    return UserEntry{found->pw_name, found->pw_dir ? found->pw_dir : "", found->pw_uid, found->pw_gid};
  }
}

}  // namespace

std::optional<UserEntry> look_up_user(const std::string& name) {
  return look_up([&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwnam_r(name.c_str(), e, b, n, f); });
}

std::optional<UserEntry> look_up_uid(uid_t uid) {
  return look_up([&](passwd* e, char* b, size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); });
}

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
