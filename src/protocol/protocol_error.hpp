// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The error of pairing codes and of the bare-key rule. Its display text is
// exactly what the user reads after "error: " and what a device receives as
// the message of an "invalid_key" refusal.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostlink::protocol {

struct ProtocolError {
  enum class Kind { BadPrefix, BadEncoding, BadPayload, UnsupportedKey, MalformedKey };
  Kind kind;
  std::string detail;  // only for BadPayload

  static ProtocolError bad_prefix() { return {Kind::BadPrefix, {}}; }
  static ProtocolError bad_encoding() { return {Kind::BadEncoding, {}}; }
  static ProtocolError bad_payload(std::string text) { return {Kind::BadPayload, std::move(text)}; }
  static ProtocolError unsupported_key() { return {Kind::UnsupportedKey, {}}; }
  static ProtocolError malformed_key() { return {Kind::MalformedKey, {}}; }

  std::string text() const;
  std::string debug() const;  // the variant name, and the text for BadPayload
  bool operator==(const ProtocolError&) const = default;
};

}  // namespace ostlink::protocol

template <>
struct fmt::formatter<ostlink::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  auto format(const ostlink::protocol::ProtocolError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
