// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// libssh runs non-blocking in ostlink, so every wait on its socket is one of
// ours, with our deadline.
#include <expected>

#include <libssh/libssh.h>

#include "sys/io_error.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sys {

// Waits until libssh can make progress on the session's socket (reading, and
// writing too while it has data pending); false when the deadline passed.
std::expected<bool, IoError> wait_ssh_session(ssh_session session, Deadline deadline);

}  // namespace ostlink::sys
