// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/relay_header.hpp"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "protocol/ip_address.hpp"

namespace ostlink::protocol {
namespace {

// Fields split on single spaces; an empty field (two spaces, a leading or
// trailing one) makes the text malformed.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto space = text.find(' ');
    // With no space left, find gives npos and substr takes the whole rest, so the last field is
    // stored before the loop ends. "a  b" gives "a", "", "b", and empty text gives one empty
    // field. The views point into the caller's text.
    out.push_back(text.substr(0, space));
    if (space == std::string_view::npos) break;
    text.remove_prefix(space + 1);
  }
  return out;
}

// Parsing and formatting again brings an address to one spelling, which parse_relay_header
// compares with the field it received.
std::optional<std::string> canonical_address(std::string_view text) {
  if (auto v4 = parse_ipv4_dotted(text)) return format_ipv4(*v4);
  if (auto v6 = parse_ipv6(text)) return format_ipv6(*v6);
  return std::nullopt;
}

std::optional<uint16_t> port_number(std::string_view text) {
  // At most five digits means at most 99999, which cannot overflow the unsigned value before the
  // range check.
  if (text.empty() || text.size() > 5 || text.front() < '0' || text.front() > '9') return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses "22x", where from_chars stops at the x. Leading zeros pass: "0022" is 22
  // here.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<RequestSource> source_of(std::string_view address, std::string_view port) {
  auto canonical = canonical_address(address);
  auto number = port_number(port);
  if (!canonical || !number) return std::nullopt;
  return RequestSource{std::move(*canonical), *number};
}

// `first` is 0 for the client and 2 for the server; the check for exactly four fields keeps first
// + 1 in range.
std::optional<RequestSource> half_of_ssh_connection(std::string_view value, size_t first) {
  const auto parts = fields(value);
  if (parts.size() != 4) return std::nullopt;
  return source_of(parts[first], parts[first + 1]);
}

}  // namespace

std::optional<RequestSource> client_of_ssh_connection(std::string_view value) {
  return half_of_ssh_connection(value, 0);
}

std::optional<RequestSource> server_of_ssh_connection(std::string_view value) {
  return half_of_ssh_connection(value, 2);
}

std::string relay_header(const std::optional<RequestSource>& source) {
  if (!source) return fmt::format("{} from unknown\n", kRelayHeaderTag);
  return fmt::format("{} from {} {}\n", kRelayHeaderTag, source->address, source->port);
}

std::optional<RelayHeader> parse_relay_header(std::string_view line) {
  if (line.size() > kMaxRelayHeaderBytes) return std::nullopt;
  const auto parts = fields(line);
  if (parts.size() < 2 || parts[0] != kRelayHeaderTag || parts[1] != "from") return std::nullopt;
  // A header with an empty source is still a header, unlike nullopt, which means the line is not
  // one.
  if (parts.size() == 3 && parts[2] == "unknown") return RelayHeader{};
  if (parts.size() != 4) return std::nullopt;
  // source_of alone is too lenient here: port "0022" becomes 22, and only the comparison with the
  // received text turns it away.
  auto source = source_of(parts[2], parts[3]);
  // Only the canonical text our relay writes: anything else is not ours.
  if (!source || source->address != parts[2] || fmt::format("{}", source->port) != parts[3]) return std::nullopt;
  return RelayHeader{std::move(source)};
}

std::string source_text(const RequestSource& source) {
  return fmt::format("{} port {}", source.address, source.port);
}

}  // namespace ostlink::protocol
