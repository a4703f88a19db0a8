// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Who is on the other end of a connected Unix-domain socket. Answered by the
// kernel (SO_PEERCRED, getpeereid), never by the peer; where the platform has
// no such call the answer is an error, so the caller refuses the connection
// instead of guessing.
#include <expected>

#include <sys/types.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

std::expected<uid_t, IoError> peer_uid(int socket_fd);

}  // namespace ostlink::sys
