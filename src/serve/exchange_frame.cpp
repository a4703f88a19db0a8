/*
 * Reads one request line from a pairing connection and later writes one answer back, both as
 * coroutines that return failures as values. The read gathers chunks until a line feed and races a
 * timer; the answer goes out whole before the connection is shut down and closed.
 */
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
// Completions yield the error code as a value instead of throwing, so each call must look at it.
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);

Result<std::string> not_a_line() { return message_error("expected one bounded JSON line"); }

// Stops at the first line feed, at the end of the stream, or once the limit is
// reached: a peer must not make us buffer more than one line's worth.
asio::awaitable<Result<std::string>> read_bounded_line(Connection& connection) {
  std::string line;
  std::array<char, 4096> buf{};
  while (line.size() < protocol::kMaxLineBytes) {
    // The last read shrinks to the space left, so the total stops exactly at the limit. The line
    // feed counts towards it, which leaves 16,383 bytes for the longest line.
    const size_t room = std::min(buf.size(), protocol::kMaxLineBytes - line.size());
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(buf.data(), room), as_values);
    const std::string_view chunk(buf.data(), n);
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      // Bytes that arrived after the line feed in the same chunk are dropped.
      line.append(chunk.substr(0, lf));
      co_return line;
    }
    line.append(chunk);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return not_a_line();
}

}  // namespace

asio::awaitable<Result<std::string>> read_request_line(Connection& connection,
                                                       std::chrono::steady_clock::duration limit) {
  asio::steady_timer timer(connection.get_executor(), limit);
  // Whichever finishes first wins and the other is cancelled. Index 0 is the read, even a failed
  // one; index 1 is the timer.
  auto first = co_await (read_bounded_line(connection) || timer.async_wait(as_values));
  if (first.index() == 1) co_return message_error("pairing request timed out");
  co_return std::get<0>(std::move(first));
}

asio::awaitable<Result<void>> send_answer(Connection& connection,
                                          const protocol::EnrollmentResponse& response) {
  // The write buffer only points at this string, which must live until the write completes.
  const std::string line = protocol::write_response(response);
  auto [ec, n] = co_await asio::async_write(connection, asio::buffer(line), as_values);
  (void)n;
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
