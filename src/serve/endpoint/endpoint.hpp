#pragma once
// Which address and port the phone is told to use: from --advertise-host, or
// picked by the host user from the host's own usable addresses and its public
// address, or typed in. Menus and prompts go to standard error.
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "sys/console.hpp"

namespace ostlink::serve {

struct AdvertisedEndpoint {
  std::string label;   // "Tailscale", "Wi-Fi", ..., "Public/other", "Specified"
  std::string source;  // interface name, echo host, "manual", "--advertise-host"
  std::string host;    // what goes into the pairing code
  bool operator==(const AdvertisedEndpoint&) const = default;
};

// The host-name rule: trimmed, 1 to 253 printable ASCII bytes without spaces.
Result<std::string> check_host_name(std::string_view text);

Result<AdvertisedEndpoint> select_endpoint(const std::optional<std::string>& advertise_host,
                                           const sys::Console& console);
Result<uint16_t> ask_ssh_port(const sys::Console& console);
// A port given with --ssh-port: 0 is refused.
Result<uint16_t> check_ssh_port(uint16_t port);

}  // namespace ostlink::serve
