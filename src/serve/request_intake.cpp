// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/request_intake.hpp"

#include <deque>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sys/peer_cred.hpp"

namespace ostlink::serve {

namespace {
constexpr auto as_values = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// Shared by the intake and every coroutine it started: they all run on the
// session's strand, so nothing here needs a lock, and each of them may still
// resume once after the intake is gone, to see `stopped` and end.
struct RequestIntake::State {
  explicit State(const asio::any_io_executor& executor) : channel(executor, kMaxReading) {}
  Channel channel;
  bool stopped = false;
  // Connections still reading, oldest first. Those read wait in the channel,
  // bounded by its capacity: nothing else holds a request.
  std::deque<std::weak_ptr<ReadRequest>> reading;

  // Makes room for one more read, ending the oldest when all are taken.
  void admit(const std::shared_ptr<ReadRequest>& request) {
    std::erase_if(reading, [](const auto& r) { return r.expired(); });
    if (reading.size() >= kMaxReading) {
      if (auto oldest = reading.front().lock()) {
        asio::error_code ignored;
        oldest->connection.close(ignored);
        oldest->evicted = true;  // its read ends, and it is not handed on
      }
      reading.pop_front();
    }
    reading.push_back(request);
  }

  void forget(const std::shared_ptr<ReadRequest>& request) {
    std::erase_if(reading, [&](const auto& r) { return r.expired() || r.lock() == request; });
  }
};

namespace {

asio::awaitable<void> read_one(std::shared_ptr<RequestIntake::State> state, std::shared_ptr<ReadRequest> request) {
  if (auto peer = check_peer(request->connection, &request->foreign_uid); !peer) {
    request->line = std::unexpected(peer.error());
  } else {
    request->line = co_await read_relayed_request(request->connection, kRequestReadLimit);
  }
  if (state->stopped) co_return;
  state->forget(request);
  if (request->evicted) co_return;
  // Never waits for room: a read that waited would hold its line beyond any
  // bound. With as many lines waiting as the channel holds, while the person
  // answers about one of them, this one is let go (its relay sees the
  // connection end without an answer).
  if (!state->channel.try_send(asio::error_code{}, request)) {
    asio::error_code ignored;
    request->connection.close(ignored);
  }
}

asio::awaitable<void> accept_all(std::shared_ptr<RequestIntake::State> state, Acceptor& acceptor) {
  const auto executor = acceptor.get_executor();
  for (;;) {
    auto [ec, connection] = co_await acceptor.async_accept(as_values);
    if (state->stopped) co_return;  // the acceptor may be gone: touch nothing
    if (ec) {
      co_await state->channel.async_send(ec, nullptr, as_values);
      co_return;
    }
    auto request = std::make_shared<ReadRequest>(std::move(connection));
    state->admit(request);
    asio::co_spawn(executor, read_one(state, std::move(request)), asio::detached);
  }
}

}  // namespace

Result<void> check_peer(Connection& connection, std::optional<uint32_t>* foreign) {
  // The socket's directory is private already; the peer's uid still decides
  // if someone loosens its mode, and whoever else connects learns nothing.
  auto peer = sys::peer_uid(connection.native_handle());
  if (!peer) return std::unexpected(peer.error());
  if (*peer != ::geteuid()) {
    if (foreign != nullptr) *foreign = *peer;
    return message_error(fmt::format("connection from another user (uid {}) refused", *peer));
  }
  return {};
}

RequestIntake::RequestIntake(Acceptor& acceptor, asio::any_io_executor executor)
    : acceptor_(acceptor), state_(std::make_shared<State>(executor)) {
  asio::co_spawn(executor, accept_all(state_, acceptor_), asio::detached);
}

RequestIntake::~RequestIntake() {
  state_->stopped = true;
  asio::error_code ignored;
  acceptor_.cancel(ignored);
  for (const auto& r : state_->reading) {
    if (auto request = r.lock()) request->connection.close(ignored);
  }
  state_->channel.close();
}

RequestIntake::Channel& RequestIntake::requests() { return state_->channel; }

}  // namespace ostlink::serve
