// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which address and port the phone is told to use: from --advertise-host, or
// picked by the host user from the host's own usable addresses and its public
// address, or typed in. Menus and prompts go to standard error.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "sys/console.hpp"
#include "sys/interfaces.hpp"

namespace ostlink::serve {

struct AdvertisedEndpoint {
  std::string label;   // "Tailscale", "Wi-Fi", ..., "Public/other", "Specified"
  std::string source;  // interface name, echo host, "manual", "--advertise-host"
  std::string host;    // what goes into the pairing code
  bool operator==(const AdvertisedEndpoint&) const = default;
};

// The host-name rule: trimmed, 1 to 253 printable ASCII bytes without spaces.
Result<std::string> check_host_name(std::string_view text);

// The address and port of the SSH session serve runs in (the server half of
// SSH_CONNECTION): the way the person already reaches this host.
struct SessionEndpoint {
  sys::IpAddress address;
  uint16_t port = 0;
};
std::optional<SessionEndpoint> session_endpoint(const std::optional<std::string>& ssh_connection);

// In an SSH session, the session's own address is the menu's first entry
// (and so the default). The public address is asked of the echo service
// only when its entry is chosen.
Result<AdvertisedEndpoint> select_endpoint(const std::optional<std::string>& advertise_host,
                                           const sys::Console& console,
                                           const std::optional<SessionEndpoint>& session = std::nullopt);
// --public-ip: the address the echo service reports, or an error when it
// reports none.
Result<AdvertisedEndpoint> public_endpoint();

// Enter takes `default_port` (the session's port inside an SSH session).
Result<uint16_t> ask_ssh_port(const sys::Console& console, uint16_t default_port = 22);
// A port given with --ssh-port: 0 is refused.
Result<uint16_t> check_ssh_port(uint16_t port);

}  // namespace ostlink::serve
