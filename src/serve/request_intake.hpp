// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Connections on the pairing socket are taken as they come, and each reads
// its request line on its own: a slow or silent local peer holds only its own
// connection for its 5 seconds, never the window, however many there are. The
// window then decides on the lines one at a time, in the order they are
// complete.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/error.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "serve/exchange_frame.hpp"

namespace ostlink::serve {

using Acceptor = asio::local::stream_protocol::acceptor;

// One accepted connection and what came of reading its request line: the
// line without its line feed, or why the exchange is let go.
struct ReadRequest {
  explicit ReadRequest(Connection c) : connection(std::move(c)) {}
  Connection connection;
  Result<RelayedRequest> line = RelayedRequest{};
  // Set when the peer was another user, for the audit trail.
  std::optional<uint32_t> foreign_uid;
  // Ended to make room for a newer connection: never handed on.
  bool evicted = false;
};

// The peer must be our own user; anybody else learns nothing. The uid of a
// peer refused for being another user goes to `foreign` when given.
Result<void> check_peer(Connection& connection, std::optional<uint32_t>* foreign = nullptr);

class RequestIntake {
 public:
  // So many lines are read at once at most; a newcomer beyond that ends the
  // read that has waited longest, since a real request sends its line at once.
  // As many read lines wait for the window at most; one more is let go.
  static constexpr std::size_t kMaxReading = 64;
  // A request is `nullptr` with an error when accepting failed.
  using Channel = asio::experimental::channel<void(asio::error_code, std::shared_ptr<ReadRequest>)>;

  // Starts accepting on `acceptor`, which must outlive this object.
  RequestIntake(Acceptor& acceptor, asio::any_io_executor executor);
  // Stops accepting and ends every read still running.
  ~RequestIntake();
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  // Where the read requests arrive, in the order their lines are complete.
  Channel& requests();

  struct State;

 private:
  Acceptor& acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace ostlink::serve
