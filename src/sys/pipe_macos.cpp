// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostlink::sys {

// macOS has no pipe2, so the flag is set right after creation; a fork by
// another thread in between is the one window left.
std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(IoError::last());
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(IoError::last());
  }
  return p;
}

}  // namespace ostlink::sys
