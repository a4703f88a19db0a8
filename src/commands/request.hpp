// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink request`: plays the phone. Connects with the pinned host key, logs
// in with the seed-derived temporary key, submits one enrollment request and
// prints the answer.
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "base/runtime.hpp"
#include "protocol/envelope.hpp"

namespace ostlink {

asio::awaitable<Result<void>> run_request_client(Runtime runtime, protocol::PairingEnvelope envelope,
                                                 std::string public_key_line, std::string device_name);

// What the restricted command left on the channel: each stream is capped at
// the enrollment line limit while it is collected.
struct CommandOutput {
  std::string out;
  std::string err;
  std::optional<uint32_t> exit_status;  // the last one reported, if any
};

// Judges the collected output in a fixed order (exit status, then the answer,
// then whether a host key was ever checked) and, for an approval, returns the
// lines to print. A refusal is a failure with the host's code and message.
Result<std::string> judge_command_output(const CommandOutput& output, bool host_key_recorded,
                                         const protocol::PairingEnvelope& envelope);

}  // namespace ostlink
