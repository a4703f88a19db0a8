// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/sshd_match.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostlink::keys {
namespace {

struct Address {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  uint32_t scope = 0;
};

// addr_pton: a numeric address as getaddrinfo reads it (so also "127.1").
std::optional<Address> parse_address(const std::string& text) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* ai = nullptr;
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &ai) != 0 || ai == nullptr) return std::nullopt;
  Address a;
  bool ok = ai->ai_addr != nullptr;
  if (ok && ai->ai_addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
  } else if (ok && ai->ai_addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    a.scope = in6->sin6_scope_id;
  } else {
    ok = false;
  }
  ::freeaddrinfo(ai);
  if (!ok) return std::nullopt;
  return a;
}

size_t address_bits(int family) { return family == AF_INET ? 32 : 128; }

bool bit_set(const Address& a, size_t i) { return (a.bytes[i / 8] >> (7 - i % 8)) & 1; }

struct Network {
  Address address;
  size_t mask = 0;
};

// The mask after the slash as addr_pton_cidr reads it: strtoul (up to 9.0
// with any leading white space and sign, from 9.1 starting with a digit),
// then strtonum from 10.0, where a mask too long for any family is an error
// rather than "not an address". -1 not a mask.
long long parse_mask(const std::string& m, const ReleaseGrammar& grammar) {
  char* end = nullptr;
  if (grammar.mask_strtonum) {
    errno = 0;
    const long long v = std::strtoll(m.c_str(), &end, 10);
    if (end == m.c_str() || *end != '\0' || errno == ERANGE || v < 0 || v > 0x7fffffff) return -1;
    return v;
  }
  if (m.empty() || (grammar.mask_needs_digit && (m[0] < '0' || m[0] > '9'))) return -1;
  const unsigned long v = std::strtoul(m.c_str(), &end, 10);
  if (*end != '\0' || v > 128) return -1;
  return static_cast<long long>(v);
}

// addr_pton_cidr: 0 with the network, -1 not an address, -2 a bad mask.
int parse_network(std::string_view entry, Network& out, const ReleaseGrammar& grammar) {
  if (entry.size() >= 64) return -1;
  std::string text(entry);
  size_t mask = 999;
  const auto slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string m = text.substr(slash + 1);
    text.resize(slash);
    const long long v = parse_mask(m, grammar);
    if (v < 0) return -1;
    mask = static_cast<size_t>(v);
  }
  auto address = parse_address(text);
  if (!address) return -1;
  if (slash == std::string::npos) mask = address_bits(address->family);
  if (mask > address_bits(address->family)) return -2;
  for (size_t i = mask; i < address_bits(address->family); ++i) {
    if (bit_set(*address, i)) return -2;
  }
  out = Network{*address, mask};
  return 0;
}

bool in_network(const Address& host, const Network& net) {
  if (host.family != net.address.family || host.scope != net.address.scope) return false;
  for (size_t i = 0; i < net.mask; ++i) {
    if (bit_set(host, i) != bit_set(net.address, i)) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The same answers as sshd's recursive matcher, without its exponential
// worst case: a hostile pattern must not stall us.
bool match_pattern(std::string_view s, std::string_view p) {
  size_t si = 0, pi = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::vector<std::string_view> split_commas(std::string_view list) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = list.find(',');
    parts.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    list.remove_prefix(comma + 1);
  }
}

int match_pattern_list(std::string_view text, std::string_view pattern, bool to_lower) {
  constexpr size_t kLongest = 1023;
  bool positive = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const bool negated = pattern[i] == '!';
    if (negated) ++i;
    std::string sub;
    while (i < pattern.size() && sub.size() < kLongest && pattern[i] != ',') {
      sub += to_lower ? lower(pattern[i]) : pattern[i];
      ++i;
    }
    if (sub.size() >= kLongest) return 0;
    if (i < pattern.size() && pattern[i] == ',') ++i;
    if (match_pattern(text, sub)) {
      if (negated) return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

int match_hostname(std::string_view host_name, std::string_view list) {
  std::string host(host_name);
  for (char& c : host) c = lower(c);
  return match_pattern_list(host, list, true);
}

int addr_match_list(std::optional<std::string_view> ip, std::string_view list, const ReleaseGrammar& grammar) {
  std::optional<Address> host;
  if (ip) {
    host = parse_address(std::string(*ip));
    if (!host) return 0;
  }
  int ret = 0;
  for (std::string_view entry : split_commas(list)) {
    const bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    if (entry.empty()) return -2;
    Network net;
    const int r = parse_network(entry, net, grammar);
    if (r == -2) return -2;
    if (!host) continue;
    const bool hit = r == 0 ? in_network(*host, net) : match_pattern(*ip, entry);
    if (!hit) continue;
    if (negated) return -1;
    ret = 1;
  }
  return ret;
}

bool is_address_entry(std::string_view entry) {
  Network net;
  return parse_network(entry, net, ReleaseGrammar{}) == 0;
}

}  // namespace ostlink::keys
