// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/endpoint/interface_filter.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "protocol/ip_address.hpp"

namespace ostlink::serve {
namespace {

// Turns the system's list of interface addresses into the ordered candidates of the menu.
// build_candidates drops addresses a phone could not use, keeps the first record of each address,
// labels it from its interface name or address range, and sorts by label. Names are lower-cased
// before they are matched, so the prefixes here must be written in lower case. is_usable_address
// and address_text also serve the code that handles the session's address and the menu.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Container runtimes and hypervisors create these bridges; their addresses
// exist only inside this host.
bool is_virtual_bridge(std::string_view interface_name) {
  // The dash in "br-" matters: "br-1a2b" is dropped, while a bridge named "br0" stays a candidate.
  static constexpr std::array<std::string_view, 8> kPrefixes = {
      "docker", "podman", "virbr", "veth", "cni", "flannel", "kube", "br-"};
  const std::string name = ascii_lower(interface_name);
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return name.starts_with(p); });
}

bool is_usable_ipv4(const sys::Ipv4Address& a) {
  if (a[0] == 127) return false;                         // loopback
  if (a == sys::Ipv4Address{0, 0, 0, 0}) return false;   // unspecified
  if (a[0] >= 224 && a[0] <= 239) return false;          // multicast
  if (a[0] == 169 && a[1] == 254) return false;          // link-local
  return true;
}

bool is_usable_ipv6(const sys::Ipv6Address& a) {
  sys::Ipv6Address loopback{};
  loopback[15] = 1;
  if (a == sys::Ipv6Address{} || a == loopback) return false;
  if (a[0] == 0xFF) return false;                        // multicast
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return false;  // fe80::/10 link-local
  return true;
}

bool is_tailscale_address(const sys::IpAddress& address) {
  if (const auto* v4 = std::get_if<sys::Ipv4Address>(&address)) {
    // The same mask on the second byte: 100.64 to 100.127 give 64 and match, while 100.128 gives
    // 128 and does not.
    return (*v4)[0] == 100 && ((*v4)[1] & 0xC0) == 64;  // 100.64.0.0/10 CGNAT
  }
  const auto& v6 = std::get<sys::Ipv6Address>(address);
  return v6[0] == 0xFD && v6[1] == 0x7A;
}

// A lower rank is listed earlier, and so nearer the default answer. The strings must match those
// set by interface_label and build_candidates; an unknown label falls to the end with "Network".
int label_rank(std::string_view label) {
  if (label == "Tailscale") return 0;
  if (label == "Wi-Fi") return 1;
  if (label == "Ethernet") return 2;
  if (label == "Public") return 3;
  return 4;
}

bool already_listed(const std::vector<EndpointCandidate>& candidates,
                    const sys::IpAddress& address) {
  return std::ranges::any_of(candidates,
                             [&](const EndpointCandidate& c) { return c.address == address; });
}

}  // namespace

std::string address_text(const sys::IpAddress& address) {
  if (const auto* v4 = std::get_if<sys::Ipv4Address>(&address)) return protocol::format_ipv4(*v4);
  return protocol::format_ipv6(std::get<sys::Ipv6Address>(address));
}

bool is_usable_address(std::string_view interface_name, const sys::IpAddress& address) {
  // The name is tested before the address, because a container bridge usually has an ordinary
  // private address that would pass the checks below.
  if (is_virtual_bridge(interface_name)) return false;
  if (const auto* v4 = std::get_if<sys::Ipv4Address>(&address)) return is_usable_ipv4(*v4);
  return is_usable_ipv6(std::get<sys::Ipv6Address>(address));
}

std::string interface_label(std::string_view interface_name, const sys::IpAddress& address) {
  const std::string name = ascii_lower(interface_name);
  if (name.starts_with("tailscale") || is_tailscale_address(address)) return "Tailscale";
  if (name.size() < 2) return "Network";
  // This must come before the "en" test below, which would otherwise label en0 and en1 as
  // Ethernet. "wlan0" and "wlp2s0" match by prefix; "enp3s0" and "en5" go on to Ethernet.
  if (name.starts_with("wl") || name == "en0" || name == "en1") return "Wi-Fi";
  if (name.starts_with("en") || name.starts_with("eth")) return "Ethernet";
  return "Network";
}

std::vector<EndpointCandidate> build_candidates(
    const std::vector<sys::InterfaceAddress>& interfaces,
    const std::optional<sys::InterfaceAddress>& public_address) {
  std::vector<EndpointCandidate> candidates;
  for (const auto& record : interfaces) {
    if (!is_usable_address(record.name, record.address)) continue;
    // The first record of an address wins, so its interface name supplies the label even if a
    // later one would rank higher.
    if (already_listed(candidates, record.address)) continue;
    candidates.push_back(
        {record.name, interface_label(record.name, record.address), record.address});
  }
  // The public address passes the same two tests, so one that sits directly on an interface keeps
  // that entry and gets no second one.
  if (public_address && is_usable_address(public_address->name, public_address->address) &&
      !already_listed(candidates, public_address->address)) {
    candidates.push_back({public_address->name, "Public", public_address->address});
  }
  // std::string compares bytes as unsigned char, and a prefix sorts before
  // the longer name that starts with it.
  std::ranges::stable_sort(candidates, {}, [](const EndpointCandidate& c) {
    return std::tuple(label_rank(c.label), c.address.index(), std::string_view(c.interface_name));
  });
  return candidates;
}

}  // namespace ostlink::serve
