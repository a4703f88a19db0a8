// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/endpoint/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "serve/endpoint/endpoint_menu.hpp"
#include "serve/endpoint/interface_filter.hpp"
#include "serve/endpoint/public_ip.hpp"
#include "build_config.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/relay_header.hpp"
#include "sys/interfaces.hpp"

namespace ostlink::serve {
namespace {

// Settles which host and port the phone is given. A host given up front is only checked; otherwise
// select_endpoint gathers the interface addresses, puts the SSH session's own address first and
// hands the list to choose_endpoint, which asks the user. public_endpoint skips the menu and goes
// straight to the lookup. The port functions are separate, so the caller must ask for or check the
// port itself.
constexpr std::string_view kSessionSource = "SSH_CONNECTION";

}  // namespace

Result<std::string> check_host_name(std::string_view text) {
  const std::string_view host = trim_answer(text);
  // The host goes into the pairing code and onto the phone's command line of
  // ssh; anything outside 0x21-0x7E could not travel there unchanged.
  const bool printable =
      std::ranges::all_of(host, [](char c) { return c >= 0x21 && c <= 0x7E; });
  if (host.empty() || host.size() > 253 || !printable) {
    return message_error("SSH hostname must be printable ASCII without whitespace");
  }
  return std::string(host);
}

std::optional<SessionEndpoint> session_endpoint(const std::optional<std::string>& ssh_connection) {
  if (!ssh_connection) return std::nullopt;
  const auto server = protocol::server_of_ssh_connection(*ssh_connection);
  if (!server) return std::nullopt;
  // IPv4 is tried before IPv6; text that parses as neither gives no session, and the menu then
  // appears without that entry.
  if (auto v4 = protocol::parse_ipv4_dotted(server->address)) return SessionEndpoint{sys::IpAddress(*v4), server->port};
  if (auto v6 = protocol::parse_ipv6(server->address)) return SessionEndpoint{sys::IpAddress(*v6), server->port};
  return std::nullopt;
}

Result<AdvertisedEndpoint> select_endpoint(const std::optional<std::string>& advertise_host,
                                           const sys::Console& console,
                                           const std::optional<SessionEndpoint>& session) {
  if (advertise_host) {
    auto host = check_host_name(*advertise_host);
    if (!host) return std::unexpected(host.error());
    return AdvertisedEndpoint{"Specified", "--advertise-host", std::move(*host)};
  }
  auto interfaces = sys::list_interface_addresses();
  if (!interfaces) return std::unexpected(interfaces.error());
  // No public address is passed here, so build_candidates adds none; it gets its own menu entry
  // through the lookup below.
  auto candidates = build_candidates(*interfaces, std::nullopt);
  // A session over loopback says nothing about how a phone gets here.
  if (session && is_usable_address(kSessionSource, session->address)) {
    // The address is usually among the interfaces already, so that entry goes first, to keep it
    // from being listed twice. Inserting after build_candidates has sorted keeps the session at
    // number 1, whatever its label would rank.
    std::erase_if(candidates, [&](const EndpointCandidate& c) { return c.address == session->address; });
    candidates.insert(candidates.begin(), EndpointCandidate{std::string(kSessionSource), "SSH session", session->address});
  }
  // The lambda only wraps the call, so building the menu contacts nobody. The struct is a local
  // passed by pointer and is gone once this function returns.
  const PublicLookup lookup{url_host(build_config::kPublicIpUrl), [] { return lookup_public_ip(); }};
  return choose_endpoint(candidates, console, &lookup);
}

Result<AdvertisedEndpoint> public_endpoint() {
  const std::string service = url_host(build_config::kPublicIpUrl);
  // A failed lookup ends in an error here, whereas the menu goes on to ask for a typed host.
  auto found = lookup_public_ip();
  if (!found) return message_error(fmt::format("could not learn this host's public address from {}", service));
  return AdvertisedEndpoint{"Public", service, address_text(found->address)};
}

Result<uint16_t> ask_ssh_port(const sys::Console& console, uint16_t default_port) {
  const std::string prompt = fmt::format("SSH port [{}]: ", default_port);
  if (auto r = console.write_err(prompt); !r) return std::unexpected(r.error());
  // The prompt has already been written above; it is passed again only to be repeated after a
  // wrong answer.
  return ask_until_valid<uint16_t>(console, prompt,
                                   [&](std::string_view line) { return parse_port(line, default_port); });
}

Result<uint16_t> check_ssh_port(uint16_t port) {
  if (port == 0) return message_error("SSH port must be a number from 1 to 65535");
  return port;
}

}  // namespace ostlink::serve
