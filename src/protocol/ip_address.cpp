// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/ip_address.hpp"

#include <algorithm>

#include <arpa/inet.h>
#include <fmt/format.h>

namespace ostlink::protocol {
namespace {

constexpr size_t kMaxIpv6TextLength = 45;  // "ffff:...:ffff:255.255.255.255"

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One decimal field 0-255: 1 to 3 digits, no leading zero unless it is "0".
std::optional<uint8_t> parse_octet(std::string_view field) {
  if (field.empty() || field.size() > 3) return std::nullopt;
  if (field.size() > 1 && field[0] == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : field) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<uint8_t>(value);
}

}  // namespace

std::optional<std::array<uint8_t, 4>> parse_ipv4_dotted(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == out.size();
    // A dot must follow each of the first three fields and must not follow the fourth. "1.2.3"
    // fails at its third field and "1.2.3.4.5" at its fourth.
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_octet(text.substr(0, dot));
    if (!octet) return std::nullopt;
    out[i] = *octet;
    text = last ? std::string_view{} : text.substr(dot + 1);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL would cut the text short and
  // let trailing bytes through unseen.
  if (text.empty() || text.size() > kMaxIpv6TextLength || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string c_text(text);
  std::array<uint8_t, 16> out{};
  if (inet_pton(AF_INET6, c_text.c_str(), out.data()) != 1) return std::nullopt;
  return out;
}

std::string format_ipv4(const std::array<uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

std::string format_ipv6(const std::array<uint8_t, 16>& a) {
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t b) { return b == 0; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  if (mapped) return "::ffff:" + format_ipv4({a[12], a[13], a[14], a[15]});

  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < groups.size(); ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];

  // The longest run of zero groups, the first one on a tie; a single zero
  // group is never shortened.
  size_t best_start = groups.size(), best_len = 1;
  for (size_t i = 0; i < groups.size();) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and starting from length 1 rules out
    // single groups. 2001:db8:0:0:1:0:0:1 has runs of two at groups 2 and 5, so it prints as
    // "2001:db8::1:0:0:1". With no run, best_start stays 8 and never matches below.
    if (j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }

  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (i == best_start) {
      out += "::";
      // One less than the run, because the loop adds the last step itself.
      i += best_len - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace ostlink::protocol
