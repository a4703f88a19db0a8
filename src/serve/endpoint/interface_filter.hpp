// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Turns the host's interface addresses (and its public address, when known)
// into the numbered choices of the endpoint menu: addresses a phone could
// never reach are dropped (loopback, link-local, multicast, container and VM
// bridges), each address appears once, and the likeliest choice comes first.
// Pure functions, so the rules are tested on made-up interface lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/interfaces.hpp"

namespace ostlink::serve {

struct EndpointCandidate {
  std::string interface_name;  // as reported, case kept; echo host for "Public"
  std::string label;           // "Tailscale", "Wi-Fi", "Ethernet", "Network", "Public"
  sys::IpAddress address;
  bool operator==(const EndpointCandidate&) const = default;
};

// Dotted decimal, or RFC 5952 compressed IPv6 without brackets.
std::string address_text(const sys::IpAddress& address);

bool is_usable_address(std::string_view interface_name, const sys::IpAddress& address);
std::string interface_label(std::string_view interface_name, const sys::IpAddress& address);

// `public_address` names the echo service's host as its interface. The result
// is sorted by label rank, then IPv4 before IPv6, then interface name; equal
// keys keep the reported order.
std::vector<EndpointCandidate> build_candidates(
    const std::vector<sys::InterfaceAddress>& interfaces,
    const std::optional<sys::InterfaceAddress>& public_address);

}  // namespace ostlink::serve
