// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
/* The C library's sys/stat.h with the names macOS gives the times to the
 * nanosecond, for the macos-like build: the same fields, other names. */
#pragma once
#include_next <sys/stat.h>

#define st_atimespec st_atim
#define st_mtimespec st_mtim
#define st_ctimespec st_ctim
