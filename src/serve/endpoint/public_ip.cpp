// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/endpoint/public_ip.hpp"

#include "serve/endpoint/interface_filter.hpp"

#include "build_config.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/utf8.hpp"
#include "sys/child_process.hpp"

namespace ostlink::serve {

std::string url_host(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  url = url.substr(0, url.find_first_of("/?#"));
  if (const auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) return std::string(url.substr(1, url.find(']') - 1));
  return std::string(url.substr(0, url.find(':')));
}

std::optional<sys::IpAddress> parse_public_ip(std::string_view answer) {
  if (!protocol::is_valid_utf8(answer)) return std::nullopt;
  const std::string_view text = protocol::trim_unicode(answer);
  if (auto v4 = protocol::parse_ipv4_dotted(text)) return sys::IpAddress(*v4);
  if (auto v6 = protocol::parse_ipv6(text)) return sys::IpAddress(*v6);
  return std::nullopt;
}

std::optional<sys::InterfaceAddress> lookup_public_ip(const std::string& program,
                                                      const std::string& url) {
  // curl bounds its own run: --max-time covers resolving, connecting and the
  // transfer, so the menu waits at most about three seconds. Our own deadline
  // holds when curl does not keep to that.
  const auto child = sys::run_captured(
      {program, "--fail", "--silent", "--show-error", "--max-time", "3", url}, std::chrono::seconds(10));
  if (!child || !child->success || child->timed_out) return std::nullopt;
  auto address = parse_public_ip(child->out);
  if (!address) return std::nullopt;
  // The same filter as for interfaces: a service (or whatever answers in its
  // place) that says loopback, unspecified, link-local or multicast names
  // an address no phone can reach, on every path that asks it.
  sys::InterfaceAddress found{url_host(url), *address};
  if (!is_usable_address(found.name, found.address)) return std::nullopt;
  return found;
}

std::optional<sys::InterfaceAddress> lookup_public_ip() {
  return lookup_public_ip("curl", build_config::kPublicIpUrl);
}

}  // namespace ostlink::serve
