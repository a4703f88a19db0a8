// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A TCP connection made the way a client that pins nothing about addresses
// does it: resolve with the system resolver, try every address in order, keep
// the last failure. The deadline covers resolving and every attempt.
#include <cstdint>
#include <expected>
#include <string>

#include "sys/fd.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sys {

struct TcpConnectError {
  enum class Kind {
    TimedOut,    // the deadline passed before a connection was made
    Unresolved,  // the name resolved to no address at all
    Failed,      // the resolver or the last attempt failed; `text` says how
  };
  Kind kind;
  std::string text;
};

// The connected socket is returned in non-blocking mode, as an SSH library
// that drives it from a poll loop expects.
std::expected<Fd, TcpConnectError> tcp_connect(const std::string& host, uint16_t port, Deadline deadline);

}  // namespace ostlink::sys
