// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/open_writers.hpp"

#include <cerrno>
#include <csignal>

#include <fcntl.h>

namespace ostlink::sys {

// A read lease is granted only while nobody has the file open for writing,
// which is exactly the question. Should someone open the file for writing
// while it is held, the kernel tells the holder by a signal: SIGURG, which is
// ignored unless handled, instead of SIGIO, which would end the process.
OpenWriters ReadLease::take(int fd, ReadLease& lease) {
  lease.release();
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0) return OpenWriters::unknown;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    lease.fd_ = fd;
    return OpenWriters::none;
  }
  return errno == EAGAIN ? OpenWriters::some : OpenWriters::unknown;
}

// While a writer waits for it, the lease reads as the type it is being
// broken to: unlocked.
bool ReadLease::broken() const { return fd_ < 0 || ::fcntl(fd_, F_GETLEASE) != F_RDLCK; }

void ReadLease::release() {
  if (fd_ < 0) return;
  (void)::fcntl(fd_, F_SETLEASE, F_UNLCK);
  fd_ = -1;
}

OpenWriters open_writers(int fd) {
  ReadLease lease;
  return ReadLease::take(fd, lease);
}

}  // namespace ostlink::sys
