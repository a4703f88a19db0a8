// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The framing of one exchange on the pairing socket, as `serve` sees it: one
// request line read within a time limit and a byte limit, and one answer line
// followed by the end of our direction. Nothing here judges the content.
#include <chrono>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "protocol/messages.hpp"
#include "protocol/relay_header.hpp"

namespace ostlink::serve {

using Connection = asio::local::stream_protocol::socket;

inline constexpr std::chrono::seconds kRequestReadLimit{5};

// The request line without its line feed. Fails with "pairing request timed
// out" when `limit` passes first, and with "expected one bounded JSON line"
// when the peer ends the stream without a line feed or sends 16,384 bytes
// without one (reading stops there).
asio::awaitable<Result<std::string>> read_request_line(Connection& connection,
                                                       std::chrono::steady_clock::duration limit);

// One relayed request: the relay's header line when it sent one (an older
// relay sends the request alone), then the request line. The header has its
// own small bound; the request keeps the 16,384 bytes of a line. A first line
// that claims to be a header but is not one we write is refused with
// "unknown pairing relay header" (a relay of another version), and no answer
// is written, since the other end may not read ours either.
struct RelayedRequest {
  std::optional<protocol::RequestSource> source;
  std::string line;  // without its line feed
};
asio::awaitable<Result<RelayedRequest>> read_relayed_request(Connection& connection,
                                                             std::chrono::steady_clock::duration limit);

// Writes the response line, then shuts down our sending direction so the
// relay sees the end of the answer, then closes.
asio::awaitable<Result<void>> send_answer(Connection& connection,
                                          const protocol::EnrollmentResponse& response);

}  // namespace ostlink::serve
