// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/ssh_wait.hpp"

namespace ostlink::sys {

std::expected<bool, IoError> wait_ssh_session(ssh_session session, Deadline deadline) {
  short events = POLLIN;
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) events |= POLLOUT;
  return wait_fd(ssh_get_fd(session), events, deadline);
}

}  // namespace ostlink::sys
