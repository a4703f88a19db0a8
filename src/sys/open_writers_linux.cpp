// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/open_writers.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

namespace ostlink::sys {

// A read lease is granted only while nobody has the file open for writing,
// which is exactly the question; it is given back at once. Should someone
// open the file for writing in between, the kernel tells the holder by a
// signal: SIGURG, which is ignored unless handled, instead of SIGIO, which
// would end the process.
OpenWriters open_writers(int fd) {
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return OpenWriters::unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
    return OpenWriters::none;
  }
  return errno == EAGAIN ? OpenWriters::some : OpenWriters::unknown;
}

}  // namespace ostlink::sys
