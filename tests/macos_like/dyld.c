// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// dyld's _NSGetExecutablePath for the macos-like build. dyld answers with the
// path the program was started by, as exec was given it, not a resolved one:
// "./ostlink", or a path through a symbolic link. The kernel keeps exactly
// that string for Linux programs too (AT_EXECFN), so the macOS code that
// makes it absolute and resolves it is tested with the same answers.
#include <mach-o/dyld.h>

#include <errno.h>
#include <string.h>
#include <sys/auxv.h>

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  const char* path = (const char*)getauxval(AT_EXECFN);
  if (path == NULL) {
    errno = ENOENT;
    return -1;
  }
  const size_t need = strlen(path) + 1;
  if (need > *bufsize) {
    *bufsize = (uint32_t)need;
    return -1;
  }
  memcpy(buf, path, need);
  return 0;
}
