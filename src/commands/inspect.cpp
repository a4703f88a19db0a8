// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/inspect.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "protocol/base64.hpp"
#include "protocol/envelope.hpp"
#include "sys/fd.hpp"

namespace ostlink {

Result<std::string> inspect_text(std::string_view code) {
  const auto envelope = protocol::decode_envelope(code);
  if (!envelope) return std::unexpected(envelope.error());

  // The seed is the temporary private key: a printed code must never leak it,
  // so the member is there only to say that it exists.
  nlohmann::json object = {
      {"ssh_host", envelope->ssh_host},
      {"ssh_host_key_sha256", protocol::base64_encode(envelope->ssh_host_key_sha256, false)},
      {"ssh_port", envelope->ssh_port},
      {"ssh_user", envelope->ssh_user},
      {"temporary_private_key_seed", "<redacted>"},
      {"version", 4},
  };
  try {
    // nlohmann's object keeps its members sorted by name.
    return object.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(protocol::JsonError{e.what()});
  }
}

Result<void> run_inspect(std::string_view code) {
  const auto text = inspect_text(code);
  if (!text) return std::unexpected(text.error());
  if (auto written = sys::write_all(STDOUT_FILENO, *text); !written) {
    return std::unexpected(written.error().about("cannot write to standard output"));
  }
  return {};
}

}  // namespace ostlink
