// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// macOS's getgrouplist, with int group ids, over the C library's.
#include <grp.h>

#undef getgrouplist

_Static_assert(sizeof(int) == sizeof(gid_t), "group ids are as wide as int");

int ostlink_macos_getgrouplist(const char* name, int basegid, int* groups, int* ngroups) {
  return getgrouplist(name, (gid_t)basegid, (gid_t*)groups, ngroups);
}
