// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/wait_fd.hpp"

#include <cerrno>
#include <climits>

namespace ostlink::sys {

// Polls one descriptor until it is ready or the deadline passes, working out the time left anew on
// each round. A deadline already past gives false without a poll.
std::expected<bool, IoError> wait_fd(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of ending early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // A wait cut to INT_MAX that runs out just goes round again.
    int timeout = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    struct pollfd p {fd, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return std::unexpected(IoError::last());
  }
}

}  // namespace ostlink::sys
