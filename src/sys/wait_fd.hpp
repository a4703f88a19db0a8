// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Waiting on one descriptor against a monotonic deadline. Interrupted polls are
// repeated with the time that is left, so a signal never stretches a deadline.
#include <chrono>
#include <expected>

#include <poll.h>

#include "sys/io_error.hpp"

namespace ostlink::sys {

using Deadline = std::chrono::steady_clock::time_point;

// Whether `events` (poll flags) became ready before the deadline; false when
// the deadline passed first. Error and hang-up conditions count as ready, so
// the caller's next operation reports them.
std::expected<bool, IoError> wait_fd(int fd, short events, Deadline deadline);

}  // namespace ostlink::sys
