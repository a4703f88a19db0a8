// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostlink::sys {

std::expected<Pipe, IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(IoError::last());
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

}  // namespace ostlink::sys
