// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/exchange_frame.hpp"

#include <algorithm>
#include <array>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "sys/asio_error.hpp"

namespace ostlink::serve {

using sys::io_error;
namespace {

using namespace asio::experimental::awaitable_operators;
// Reads newline-terminated lines from the pairing socket and writes the single answer. The public
// readers race a coroutine against one timer; inside it, a LineReader gathers bytes until a line
// is complete and keeps any surplus for the next call. Socket errors travel as values through
// as_values and become Result errors, so a failed read ends the race at once instead of waiting
// out the limit. send_answer comes last, since it closes the connection.
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

Result<std::string> not_a_line() { return message_error("expected one bounded JSON line"); }

// Bytes read past one line wait here for the next: the header and the
// request may arrive in one segment.
struct LineReader {
  // Held by reference, so the connection must outlive the reader.
  Connection& connection;
  std::string pending;
  // Stops further reads, but lines already in `pending` are still handed out.
  bool ended = false;

  // Stops at the first line feed, at the end of the stream, or once `limit`
  // bytes hold none: a peer must not make us buffer more than one line's
  // worth. Nothing when the line is not bounded.
  asio::awaitable<Result<std::optional<std::string>>> next(size_t limit) {
    std::array<char, 4096> buf{};
    for (;;) {
      const auto lf = pending.find('\n');
      // The line feed counts towards the limit: with a limit of 10, the longest line accepted is 9
      // bytes and its feed.
      if (lf != std::string::npos && lf < limit) {
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        co_return std::optional<std::string>(std::move(line));
      }
      // Tested after the search, so a complete line that arrived just before the end of the stream
      // is still returned, while an unterminated tail is not.
      if (pending.size() >= limit || ended) co_return std::optional<std::string>{};
      // Never zero, because a full `pending` has already returned; a zero-length read would make
      // no progress. With a limit of 5000 and 4096 bytes pending, room is 904.
      const size_t room = std::min(buf.size(), limit - pending.size());
      auto [ec, n] = co_await connection.async_read_some(asio::buffer(buf.data(), room), as_values);
      // Appended before `ec` is examined, so bytes delivered along with an error code are kept; n
      // is 0 when there were none.
      pending.append(buf.data(), n);
      if (ec == asio::error::eof) {
        ended = true;
      } else if (ec) {
        co_return std::unexpected(io_error(ec));
      }
    }
  }
};

asio::awaitable<Result<RelayedRequest>> read_relayed(Connection& connection) {
  LineReader reader{connection};
  auto first = co_await reader.next(protocol::kMaxLineBytes);
  if (!first) co_return std::unexpected(first.error());
  if (!*first) co_return std::unexpected(not_a_line().error());
  // Without the header prefix, this first line is already the request, and its source stays empty.
  if (!(*first)->starts_with(protocol::kRelayHeaderPrefix)) co_return RelayedRequest{{}, std::move(**first)};
  auto header = protocol::parse_relay_header(**first);
  if (!header) co_return message_error("unknown pairing relay header");
  // Must be the same reader: the request may already sit in its `pending`, where a new reader
  // would not find it.
  auto request = co_await reader.next(protocol::kMaxLineBytes);
  if (!request) co_return std::unexpected(request.error());
  if (!*request) co_return std::unexpected(not_a_line().error());
  co_return RelayedRequest{std::move(header->source), std::move(**request)};
}

asio::awaitable<Result<std::string>> read_bounded_line(Connection& connection) {
  LineReader reader{connection};
  auto line = co_await reader.next(protocol::kMaxLineBytes);
  if (!line) co_return std::unexpected(line.error());
  if (!*line) co_return not_a_line();
  co_return std::move(**line);
}

}  // namespace

asio::awaitable<Result<std::string>> read_request_line(Connection& connection,
                                                       std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(connection.get_executor(), limit);
  auto first = co_await (read_bounded_line(connection) || timer.async_wait(as_values));
  if (first.index() == 1) co_return message_error("pairing request timed out");
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Result<RelayedRequest>> read_relayed_request(Connection& connection,
                                                             std::chrono::steady_clock::duration limit) {
  // One timer spans both lines, so a slow header leaves less time for the request.
  asio::steady_timer timer(connection.get_executor(), limit);
  auto first = co_await (read_relayed(connection) || timer.async_wait(as_values));
  if (first.index() == 1) co_return message_error("pairing request timed out");
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Result<void>> send_answer(Connection& connection,
                                          const protocol::EnrollmentResponse& response) {
  const std::string line = protocol::write_response(response);
  // The buffer only points into `line`, which therefore has to stay alive until the write
  // completes.
  auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line), as_values);
  (void)n;
  // A failed write returns before the shutdown and close, leaving the connection to its owner.
  if (ec) co_return std::unexpected(io_error(ec));
  asio::error_code shut;
  connection.shutdown(Connection::shutdown_send, shut);
  if (shut) co_return std::unexpected(io_error(shut));
  asio::error_code closed;
  connection.close(closed);
  if (closed) co_return std::unexpected(io_error(closed));
  co_return Result<void>{};
}

}  // namespace ostlink::serve
