// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "serve/endpoint/endpoint_menu.hpp"

#include <array>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "protocol/ip_address.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::serve {
namespace {

// Writes the numbered menu, reads the answers and turns the chosen number into an endpoint. The
// numbering is shared by render_menu, parse_selection and choose_endpoint and must stay the same
// in all three: candidates first, then the public lookup if there is one, then manual entry. With
// three candidates and a lookup, 1 to 3 are addresses, 4 is the lookup and 5 is manual entry. A
// failed lookup carries on into manual entry.
constexpr size_t kMaxInterfaceColumns = 80;

// An optional "+" and decimal digits only, fitting in 64 bits; from_chars
// alone would also take a "-" or stop quietly at the first letter.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the plus sign is removed, so "+22" passes while "+-22", "++22" and a lone "+" do
  // not.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Too many digits set ec, and trailing text as in "22x" leaves end short of the last byte;
  // either one refuses the whole answer.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Interface names come from the system, where any local user may name a
// tunnel or bridge; they reach the terminal like any other outside text.
std::string shown_interface(std::string_view name) {
  return protocol::terminal_label(name, kMaxInterfaceColumns);
}

// "localhost", 127.0.0.0/8 or ::1: the host itself, which a phone never is.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  if (auto v4 = protocol::parse_ipv4_dotted(host)) return (*v4)[0] == 127;
  if (auto v6 = protocol::parse_ipv6(host)) {
    std::array<uint8_t, 16> loopback{};
    loopback[15] = 1;
    return *v6 == loopback;
  }
  return false;
}

}  // namespace

std::string_view trim_answer(std::string_view line) {
  if (protocol::is_valid_utf8(line)) return protocol::trim_unicode(line);
  return protocol::trim_ascii(line);
}

std::string render_menu(const std::vector<EndpointCandidate>& candidates, std::string_view public_service) {
  std::string menu = "Choose how Ostrel will reach this host:\n\n";
  size_t number = 1;
  for (const auto& c : candidates) {
    // 39 columns hold the longest plain IPv6 text, eight groups of four digits and seven colons,
    // so the interface names line up.
    menu += fmt::format("  {}. {:<12} {:<39} {}\n", number++, c.label, address_text(c.address),
                        shown_interface(c.interface_name));
  }
  if (!public_service.empty()) {
    menu += fmt::format("  {}. {:<12} Ask {} for this host's public address\n", number++, "Public",
                        public_service);
  }
  // Manual entry takes whatever number is left, which makes it the last entry and, with no
  // candidates and no lookup, number 1.
  menu += fmt::format("  {}. {:<12} Enter a public IP address or hostname\n", number,
                      "Public/other");
  menu += "\nSelection [1]: ";
  return menu;
}

Result<size_t> parse_selection(std::string_view answer, size_t count) {
  answer = trim_answer(answer);
  if (answer.empty()) return 1;
  const auto number = parse_unsigned(answer);
  if (!number) return message_error("selection must be a number");
  // The comparison is made on the 64-bit value, before the cast. With a count of 4, answers 1 to 5
  // pass and 6 is refused.
  if (*number == 0 || *number > count + 1) {
    return message_error("selection is outside the displayed range");
  }
  return static_cast<size_t>(*number);
}

Result<uint16_t> parse_port(std::string_view answer, uint16_t default_port) {
  answer = trim_answer(answer);
  if (answer.empty()) return default_port;
  const auto number = parse_unsigned(answer);
  // The range is checked before narrowing: 65558 cast to 16 bits would otherwise turn into port
  // 22.
  if (!number || *number == 0 || *number > 65535) {
    return message_error("SSH port must be a number from 1 to 65535");
  }
  return static_cast<uint16_t>(*number);
}

Result<AdvertisedEndpoint> choose_endpoint(const std::vector<EndpointCandidate>& candidates,
                                           const sys::Console& console, const PublicLookup* lookup) {
  if (auto r = console.write_err(render_menu(candidates, lookup ? lookup->service : "")); !r) {
    return std::unexpected(r.error());
  }
  // 0 stands for no such entry; parse_selection never returns 0, so the comparison below cannot
  // match by accident.
  const size_t public_entry = lookup ? candidates.size() + 1 : 0;
  auto selection = ask_until_valid<size_t>(console, "Selection [1]: ", [&](std::string_view line) {
    // The lookup entry counts as one more listed item, since parse_selection itself adds only
    // manual entry. A wrong answer repeats the prompt, not the menu.
    return parse_selection(line, candidates.size() + (lookup ? 1 : 0));
  });
  if (!selection) return std::unexpected(selection.error());
  // Menu numbers start at 1 and the vector at 0, hence the subtraction below.
  if (*selection <= candidates.size()) {
    const auto& c = candidates[*selection - 1];
    return AdvertisedEndpoint{c.label, shown_interface(c.interface_name), address_text(c.address)};
  }
  if (*selection == public_entry) {
    // The service is contacted only at this point. An empty result leads to a warning and then
    // drops through to the typed host below.
    if (auto found = lookup->lookup()) {
      return AdvertisedEndpoint{"Public", shown_interface(found->name), address_text(found->address)};
    }
    if (auto r = console.write_err(fmt::format(
            "warning: could not learn this host's public address from {}; type it instead\n", lookup->service));
        !r) {
      return std::unexpected(r.error());
    }
  }
  if (auto r = console.write_err("Public IP or hostname: "); !r) return std::unexpected(r.error());
  // This call counts its answers afresh, so wrong ones at the menu do not use up tries here.
  auto host = ask_until_valid<std::string>(console, "Public IP or hostname: ", check_host_name);
  if (!host) return std::unexpected(host.error());
  // This only warns: the typed host is still returned as the endpoint.
  if (is_loopback_host(*host)) {
    if (auto r = console.write_err(fmt::format(
            "warning: {} is a loopback address: a phone cannot reach this host through it\n", *host));
        !r) {
      return std::unexpected(r.error());
    }
  }
  return AdvertisedEndpoint{"Public/other", "manual", std::move(*host)};
}

}  // namespace ostlink::serve
