// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
/* The C library's grp.h with getgrouplist as macOS declares it, for the
 * macos-like build: group ids in and out as int, where glibc takes gid_t. */
#pragma once
#include_next <grp.h>

#ifdef __cplusplus
extern "C" {
#endif

int ostlink_macos_getgrouplist(const char* name, int basegid, int* groups, int* ngroups);

#ifdef __cplusplus
}
#endif

#define getgrouplist ostlink_macos_getgrouplist
