// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The pairing envelope and its text form, the pairing code: "OL4:" followed by
// the Base45 text of a compact binary payload. The code carries the temporary
// private key's seed, so it is a secret for as long as the window is open.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "protocol/protocol_error.hpp"

namespace ostlink::protocol {

inline constexpr std::string_view kCodePrefix = "OL4:";
inline constexpr size_t kMaxCodeLength = 465;

struct PairingEnvelope {
  std::string ssh_host;
  uint16_t ssh_port = 0;
  std::string ssh_user;
  std::array<uint8_t, 32> temporary_private_key_seed{};
  std::array<uint8_t, 32> ssh_host_key_sha256{};
  bool operator==(const PairingEnvelope&) const = default;
};

// Refuses (BadPayload) an envelope whose code would be longer than the decoder
// accepts, so no unusable code is ever shown.
std::expected<std::string, ProtocolError> encode_envelope(const PairingEnvelope& envelope);
std::expected<PairingEnvelope, ProtocolError> decode_envelope(std::string_view code);

}  // namespace ostlink::protocol
