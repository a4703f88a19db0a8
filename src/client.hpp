#pragma once
// `ostlink request`: plays the phone. Connects with the pinned host key, logs
// in with the seed-derived temporary key, submits one enrollment request and
// prints the answer.
#include <string>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "protocol/envelope.hpp"
#include "runtime.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run_request_client(Runtime runtime, protocol::PairingEnvelope envelope,
                                                 std::string public_key_line, std::string device_name);

}  // namespace ostlink
