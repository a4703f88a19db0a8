// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
/* The one call of dyld's header that ostlink uses, for the macos-like build. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The path the program was started by, as given to exec: it may be relative
 * to the directory it was started in, and go through symbolic links. 0 when
 * it fits in *bufsize bytes with its NUL; else -1, and *bufsize says how many
 * bytes it needs. */
int _NSGetExecutablePath(char* buf, uint32_t* bufsize);

#ifdef __cplusplus
}
#endif
