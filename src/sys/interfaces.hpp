// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The host's network interface addresses as the operating system lists them:
// one record per (interface, address), IPv4 and IPv6 only, in the reported
// order. Judging which of them are usable is the caller's business.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "sys/io_error.hpp"

namespace ostlink::sys {

using Ipv4Address = std::array<uint8_t, 4>;
using Ipv6Address = std::array<uint8_t, 16>;
// Network byte order, as on the wire.
using IpAddress = std::variant<Ipv4Address, Ipv6Address>;

struct InterfaceAddress {
  std::string name;
  IpAddress address;
  bool operator==(const InterfaceAddress&) const = default;
};

std::expected<std::vector<InterfaceAddress>, IoError> list_interface_addresses();

}  // namespace ostlink::sys
