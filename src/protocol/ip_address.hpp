// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Strict parsing and canonical printing of IP addresses. Only the plain
// dotted-decimal form counts as IPv4 ("01.2.3.4", "1.2.3" and "0x7f.1" are
// host names, whatever inet_aton would say), and IPv6 is printed exactly as
// RFC 5952 writes it, because the printed text is what a user compares.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::protocol {

// Four decimal numbers 0-255 joined by dots, without leading zeros or signs.
std::optional<std::array<uint8_t, 4>> parse_ipv4_dotted(std::string_view text);
// Standard IPv6 text (hex groups, "::", an optional dotted IPv4 tail), without
// brackets or a zone suffix.
std::optional<std::array<uint8_t, 16>> parse_ipv6(std::string_view text);

std::string format_ipv4(const std::array<uint8_t, 4>& address);
// Lower-case hex, leading zeros dropped, the longest run of two or more zero
// groups (the first on a tie) as "::"; only an IPv4-mapped address
// (::ffff:a.b.c.d) gets a dotted tail.
std::string format_ipv6(const std::array<uint8_t, 16>& address);

}  // namespace ostlink::protocol
