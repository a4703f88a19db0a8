// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/exchange.hpp"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "protocol/messages.hpp"
#include "protocol/relay_header.hpp"
#include "sys/asio_error.hpp"
#include "sys/fd.hpp"
#include "sys/peer_cred.hpp"
#include "sys/wait_fd.hpp"

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

namespace ostlink {
namespace {

using namespace asio::experimental::awaitable_operators;
using sys::io_error;
using Socket = asio::local::stream_protocol::socket;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// The phone sends its request at once; a session that never ends its input
// must not keep the relay alive after serve has gone.
constexpr std::chrono::seconds kRequestDeadline{60};
constexpr std::chrono::seconds kConnectDeadline{5};
constexpr std::chrono::seconds kReplyDeadline{600};
// One byte past the line limit tells an oversize message from one that fits.
constexpr size_t kReadLimit = protocol::kMaxLineBytes + 1;

constexpr std::string_view kBadRequest = "expected one bounded enrollment request on stdin";
constexpr std::string_view kBadReply = "expected one bounded JSON line";

// A blocking read with a deadline: the device may keep its side open after the
// line, so reading stops at the limit instead of waiting for end of file.
Result<std::string> read_bounded_stdin() {
  const auto deadline = std::chrono::steady_clock::now() + kRequestDeadline;
  std::string input(kReadLimit, '\0');
  size_t have = 0;
  while (have < input.size()) {
    auto ready = sys::wait_fd(STDIN_FILENO, POLLIN, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return message_error("enrollment request on stdin timed out");
    auto n = sys::read_some(STDIN_FILENO, std::span(input.data() + have, input.size() - have));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    have += *n;
  }
  input.resize(have);
  return input;
}

// The relay forwards the bytes unchanged, so it only judges them here: one
// bounded line that reads as a request, or nothing reaches the socket.
bool is_one_bounded_request(std::string_view input) {
  if (input.empty() || input.size() > protocol::kMaxLineBytes || input.back() != '\n') return false;
  input.remove_suffix(1);
  return protocol::read_request(input).has_value();
}

asio::awaitable<Result<Socket>> connect_socket(const std::filesystem::path& path) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kConnectDeadline);
  Socket socket(executor);
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path.native());
  } catch (const asio::system_error& e) {  // a path too long for a socket address
    co_return std::unexpected(io_error(e.code()));
  }
  auto outcome = co_await (socket.async_connect(endpoint, kNoThrow) || deadline.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return message_error("local pairing process connection timed out");
  if (auto [ec] = std::get<0>(outcome); ec) co_return std::unexpected(io_error(ec));
  // Whoever can bind the path first answers the phone, approval included; only
  // a serve of our own user may hear the request.
  auto peer = sys::peer_uid(socket.native_handle());
  if (!peer) co_return std::unexpected(peer.error());
  if (*peer != ::geteuid()) {
    co_return message_error(fmt::format("local pairing process belongs to another user (uid {})", *peer));
  }
  co_return std::move(socket);
}

// Takes bytes up to and including the first line feed, or to the end of the
// stream; stops early once the line is already too long to be accepted.
asio::awaitable<std::expected<std::string, asio::error_code>> read_reply_line(Socket& socket) {
  std::string line;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), kNoThrow);
    std::string_view chunk(buffer.data(), n);
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf + 1));
      co_return line;
    }
    line.append(chunk);
    if (ec == asio::error::eof || line.size() >= kReadLimit) co_return line;
    if (ec) co_return std::unexpected(ec);
  }
}

// `source` is where the device connected from, as sshd tells its forced
// command; serve shows it beside the verification code.
asio::awaitable<Result<std::string>> exchange_with_host(Socket& socket, const std::string& request,
                                                        const std::optional<protocol::RequestSource>& source) {
  // The header first, then the device's bytes exactly as they came.
  const std::string header = protocol::relay_header(source);
  const std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(request)};
  if (auto [ec, n] = co_await asio::async_write(socket, parts, kNoThrow); ec) {
    co_return std::unexpected(io_error(ec));
  }
  // The host reads to our end of stream as well as to the line feed.
  asio::error_code ec;
  socket.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return std::unexpected(io_error(ec));

  asio::steady_timer deadline(co_await asio::this_coro::executor, kReplyDeadline);
  auto outcome = co_await (read_reply_line(socket) || deadline.async_wait(kNoThrow));
  if (outcome.index() == 1) co_return message_error("host approval timed out");
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return std::unexpected(io_error(reply.error()));
  if (reply->empty() || reply->size() > protocol::kMaxLineBytes || reply->back() != '\n') {
    co_return message_error(std::string(kBadReply));
  }
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<void>> run_exchange(Runtime, ExchangeArgs args, std::optional<std::string> ssh_connection) {
  // Only sshd sets it for us; a value that is not exactly its shape is
  // passed on as unknown.
  const auto source = ssh_connection ? protocol::client_of_ssh_connection(*ssh_connection) : std::nullopt;
  auto input = read_bounded_stdin();
  if (!input) co_return std::unexpected(input.error());
  if (!is_one_bounded_request(*input)) co_return message_error(std::string(kBadRequest));

  auto socket = co_await connect_socket(args.socket);
  if (!socket) co_return std::unexpected(socket.error());
  auto reply = co_await exchange_with_host(*socket, *input, source);
  if (!reply) co_return std::unexpected(reply.error());

  // The reply already ends in its one line feed; it is passed on unread.
  // Written straight to the descriptor, so there is no buffer left to flush.
  if (auto written = sys::write_all(STDOUT_FILENO, *reply); !written) {
    co_return std::unexpected(written.error().about("cannot write to standard output"));
  }
  co_return Result<void>{};
}

}  // namespace ostlink
