// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/interfaces.hpp"

#include <cstring>
#include <memory>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostlink::sys {
namespace {

// Walks the linked list getifaddrs allocates and copies each IPv4 or IPv6 address, with its
// interface name, into a record that outlives the list. A unique_ptr with this deleter frees the
// whole list on return, or if growing the vector throws.
struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

}  // namespace

std::expected<std::vector<InterfaceAddress>, IoError> list_interface_addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return std::unexpected(IoError::last());
  // Taken over only after success, since a failed call leaves no list to free.
  const IfaddrsPtr list(raw);
  std::vector<InterfaceAddress> records;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    // Link-layer entries (AF_PACKET, AF_LINK) and interfaces without an
    // address carry nothing a phone could connect to.
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, it->ifa_addr, sizeof sin);
      Ipv4Address a{};
      std::memcpy(a.data(), &sin.sin_addr, a.size());
      records.push_back({it->ifa_name, a});
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, it->ifa_addr, sizeof sin6);
      Ipv6Address a{};
      std::memcpy(a.data(), &sin6.sin6_addr, a.size());
      records.push_back({it->ifa_name, a});
    }
  }
  return records;
}

}  // namespace ostlink::sys
