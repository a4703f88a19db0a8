// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/enrollment_wait.hpp"

#include <csignal>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/audit.hpp"
#include "protocol/envelope.hpp"
#include "protocol/terminal_text.hpp"
#include "sys/asio_error.hpp"

namespace ostlink::serve {

using sys::io_error;

namespace {

using namespace asio::experimental::awaitable_operators;
// Runs the open window as one loop that races the deadline, signals, incoming requests and
// terminal resizes, and acts on whichever comes first. A request that was read goes through
// handle_request_line, which refuses a malformed one or passes it on to decide_enrollment, and the
// resulting outcome either ends the loop or starts another turn. Details of a failure or a
// cancelling signal met during an exchange come back through the shared context.window, not
// through the outcome itself.
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

asio::awaitable<Result<ExchangeOutcome>> answer_invalid_request(Connection& connection) {
  auto sent = co_await send_answer(connection, protocol::make_refusal(protocol::refusal::kInvalidRequest,
                                                                      protocol::refusal::kInvalidRequestMessage));
  // Once the refusal is delivered the window stays open for another request; a failed send becomes
  // an error, which the waiting loop prints before it carries on.
  if (!sent) co_return std::unexpected(sent.error());
  co_return ExchangeOutcome::KeepWaiting;
}

asio::awaitable<void> until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Cancellation arrives as a value here, so losing a race ends this coroutine without an
  // exception.
  co_await timer.async_wait(as_values);
}

}  // namespace

asio::awaitable<Result<ExchangeOutcome>> handle_request_line(Connection& connection, const RelayedRequest& relayed,
                                                             const EnrollmentContext& context) {
  auto request = protocol::read_request(relayed.line);
  if (!request) {
    // Recorded before the answer is sent, so the refusal is in the audit even when the peer has
    // gone.
    context.audit.refused({}, context.authorized_keys, protocol::refusal::kInvalidRequestMessage);
    co_return co_await answer_invalid_request(connection);
  }
  co_return co_await decide_enrollment(*request, connection, context, relayed.source);
}

std::string how_it_ended(const LoopEnd& end) {
  switch (end.kind) {
    case LoopEnd::Kind::Finished: return "a device enrolled";
    case LoopEnd::Kind::Expired: return "expired";
    case LoopEnd::Kind::Cancelled: break;
  }
  // Zero stands for SIGINT, matching wait_for_enrollment, which stores SIGINT as 0 and any other
  // signal under its own number.
  return "cancelled by " + audit::signal_name(end.signal != 0 ? end.signal : SIGINT);
}

asio::awaitable<Result<LoopEnd>> wait_for_enrollment(Acceptor& acceptor, asio::signal_set& signals,
                                                     asio::signal_set& resized, const EnrollmentContext& context,
                                                     const std::function<void()>& redraw) {
  const auto executor = co_await asio::this_coro::executor;
  RequestIntake intake(acceptor, executor);
  for (;;) {
    // Built anew each turn from the same absolute deadline, so ignored requests and resizes do not
    // lengthen the window.
    asio::steady_timer timer(executor, context.deadline);
    // The first operation to finish cancels the others. order[0] is its position in the call: 0
    // the timer, 1 the signals, 2 the intake, 3 the resize. The results follow in that same order,
    // so adding or moving an operation changes both the bindings and the indexes tested below.
    auto [order, timer_ec, signal_ec, signal_number, accept_ec, read, resize_ec, resize_number] =
        co_await asio::experimental::make_parallel_group(
            timer.async_wait(asio::experimental::deferred), signals.async_wait(asio::experimental::deferred),
            intake.requests().async_receive(asio::experimental::deferred),
            resized.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    (void)resize_number;
    if (order[0] == 3) {
      if (!resize_ec) redraw();
      continue;
    }
    // A signal that arrived together with something else still counts.
    if (!signal_ec) {
      (void)context.console.write_out("\nPairing cancelled.\n");
      co_return LoopEnd{LoopEnd::Kind::Cancelled, signal_number == SIGINT ? 0 : signal_number};
    }
    if (order[0] == 0) co_return LoopEnd{LoopEnd::Kind::Expired};
    // A signal wait that succeeded has already returned above, so this is reached only with an
    // error in signal_ec.
    if (order[0] == 1) co_return std::unexpected(io_error(signal_ec).about("cannot wait for signals"));
    if (accept_ec) {
      asio::error_code unknown;
      const auto where = acceptor.local_endpoint(unknown).path();
      co_return std::unexpected(io_error(accept_ec).about(fmt::format("cannot accept on {}", where)));
    }

    Result<ExchangeOutcome> outcome = ExchangeOutcome::KeepWaiting;
    if (!read->line) {
      if (read->foreign_uid) context.audit.refused_peer(*read->foreign_uid, context.authorized_keys);
      outcome = std::unexpected(read->line.error());
    } else {
      // The deadline also covers the exchange itself: index 1 means `until` finished first, and
      // the exchange, even one waiting at a prompt, is cancelled.
      auto first = co_await (handle_request_line(read->connection, *read->line, context) || until(context.deadline));
      if (first.index() == 1) co_return LoopEnd{LoopEnd::Kind::Expired};
      outcome = std::get<0>(std::move(first));
    }
    // One failed exchange does not end the window. The error may carry text from the peer, so
    // control characters are made visible before it reaches the terminal.
    if (!outcome) {
      (void)context.console.write_err(
          fmt::format("ignored pairing exchange: {}\n", protocol::visible_controls(outcome.error().text())));
      continue;
    }
    if (*outcome == ExchangeOutcome::Finished) co_return LoopEnd{LoopEnd::Kind::Finished};
    // Relies on window->failure having been set by whatever returned Failed.
    if (*outcome == ExchangeOutcome::Failed) co_return std::unexpected(*context.window->failure);
    if (*outcome == ExchangeOutcome::Cancelled) {  // a signal at the approval prompt
      (void)context.console.write_out("\nPairing cancelled.\n");
      const int signal_number = context.window->cancel_signal;
      co_return LoopEnd{LoopEnd::Kind::Cancelled, signal_number == SIGINT ? 0 : signal_number};
    }
  }
}

}  // namespace ostlink::serve
