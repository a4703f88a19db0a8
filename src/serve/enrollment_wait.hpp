// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The open window's wait for a phone: request lines are read as they come,
// one exchange is decided at a time, and the wait ends with an enrolment, a
// signal, the deadline or a failure.
#include <functional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "base/error.hpp"
#include "serve/approval.hpp"
#include "serve/request_intake.hpp"

namespace ostlink::serve {

// How the waiting loop ended when it did not fail outright.
struct LoopEnd {
  enum class Kind { Finished, Cancelled, Expired } kind;
  int signal = 0;  // the signal that cancelled the window
};

// What one relayed request line asks, decided on.
asio::awaitable<Result<ExchangeOutcome>> handle_request_line(Connection& connection, const RelayedRequest& relayed,
                                                             const EnrollmentContext& context);

// For the audit line of the window's end.
std::string how_it_ended(const LoopEnd& end);

// Request lines are read as they come (serve/request_intake.hpp); one
// exchange is decided at a time, each bounded as a whole by the session
// deadline, so a silent peer or an unanswered prompt cannot hold the window
// open.
// `redraw` draws the pairing display again for a resized terminal (each
// SIGWINCH of `resized`); it is called only between exchanges, never over a
// question being asked.
asio::awaitable<Result<LoopEnd>> wait_for_enrollment(Acceptor& acceptor, asio::signal_set& signals,
                                                     asio::signal_set& resized, const EnrollmentContext& context,
                                                     const std::function<void()>& redraw);

}  // namespace ostlink::serve
