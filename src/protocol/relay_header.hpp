// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The line the relay puts before the phone's request on the pairing socket:
// where the SSH connection came from, as sshd told the forced command in
// SSH_CONNECTION. The phone's bytes follow it unchanged. Both ends are this
// program, but an older relay (installed before this line existed) may still
// be the one sshd runs, so a request without the line is still understood:
// a JSON text never begins with the line's tag.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::protocol {

struct RequestSource {
  std::string address;  // canonical IPv4 or IPv6 text
  uint16_t port = 0;
  bool operator==(const RequestSource&) const = default;
};

// What every header line begins with; a first line with this prefix and any
// other version is refused rather than guessed at.
inline constexpr std::string_view kRelayHeaderPrefix = "ostlink-relay/";
inline constexpr std::string_view kRelayHeaderTag = "ostlink-relay/1";
// Far more than the longest address and port.
inline constexpr std::size_t kMaxRelayHeaderBytes = 128;

// The client half of SSH_CONNECTION ("client-address client-port
// server-address server-port"): nothing when it is missing or not exactly
// that shape.
std::optional<RequestSource> client_of_ssh_connection(std::string_view value);
// The server half: the address and port the person is connected to.
std::optional<RequestSource> server_of_ssh_connection(std::string_view value);

// The header line with its line feed: "ostlink-relay/1 from ADDRESS PORT\n",
// or "ostlink-relay/1 from unknown\n".
std::string relay_header(const std::optional<RequestSource>& source);

struct RelayHeader {
  std::optional<RequestSource> source;  // unknown when the relay did not know
};
// A header line without its line feed; nothing when it is not one.
std::optional<RelayHeader> parse_relay_header(std::string_view line);

// "192.168.1.23 port 50122", the way sshd's own log says it.
std::string source_text(const RequestSource& source);

}  // namespace ostlink::protocol
