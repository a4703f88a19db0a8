// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/line_verdict.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// addr_pton_cidr: 0 with the network, -1 not an address, -2 a bad mask.
int parse_network(std::string_view entry, Network& out) {
  if (entry.size() >= 64) return -1;
  std::string text(entry);
  size_t mask = 999;
  const auto slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string m = text.substr(slash + 1);
    text.resize(slash);
    if (m.empty() || m[0] < '0' || m[0] > '9') return -1;
    char* end = nullptr;
    const unsigned long v = std::strtoul(m.c_str(), &end, 10);
    if (*end != '\0' || v > 128) return -1;
    mask = v;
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

// match_pattern: '*' any run, '?' one byte; the same answers as sshd's
// recursive matcher, without its exponential worst case.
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

// addr_match_list: 1 a positive hit, 0 none, -1 a negated hit, -2 an error.
int addr_match_list(std::string_view ip, std::string_view list) {
  const auto host = parse_address(std::string(ip));
  if (!host) return 0;
  int ret = 0;
  for (std::string_view entry : split_commas(list)) {
    const bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    if (entry.empty()) return -2;
    Network net;
    const int r = parse_network(entry, net);
    if (r == -2) return -2;
    const bool hit = r == 0 ? in_network(*host, net) : match_pattern(ip, entry);
    if (!hit) continue;
    if (negated) return -1;
    ret = 1;
  }
  return ret;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// match_hostname: the host name lowercased, and each sub-pattern too.
int match_hostname(std::string_view host_name, std::string_view pattern) {
  std::string host(host_name);
  for (char& c : host) c = lower(c);
  bool positive = false;
  size_t i = 0;
  while (i < pattern.size()) {
    const bool negated = pattern[i] == '!';
    if (negated) ++i;
    std::string sub;
    while (i < pattern.size() && sub.size() < 1023 && pattern[i] != ',') sub += lower(pattern[i++]);
    if (sub.size() >= 1023) return 0;
    if (i < pattern.size() && pattern[i] == ',') ++i;
    if (match_pattern(host, sub)) {
      if (negated) return -1;
      positive = true;
    }
  }
  return positive ? 1 : 0;
}

bool is_address_entry(std::string_view entry) {
  Network net;
  return parse_network(entry, net) == 0;
}

}  // namespace

int sshd_from_match(std::string_view ip, std::string_view patterns) {
  const int mip = addr_match_list(ip, patterns);
  if (mip == -2) return -1;
  if (mip == -1) return 0;
  const int mhost = match_hostname(ip, patterns);
  if (mhost == -1) return 0;
  return mhost == 0 && mip == 0 ? 0 : 1;
}

bool from_depends_on_dns(std::string_view patterns, bool admitted) {
  for (std::string_view entry : split_commas(patterns)) {
    const bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    // Once let in, only a negated name can keep the client out; once kept
    // out for want of a hit, only a positive name can let it in.
    if (negated == admitted && !entry.empty() && !is_address_entry(entry)) return true;
  }
  return false;
}

std::optional<std::string> client_address(std::string_view ssh_connection) {
  const auto end = ssh_connection.find(' ');
  const auto ip = ssh_connection.substr(0, end);
  if (ip.empty()) return std::nullopt;
  return std::string(ip);
}

LineVerdict judge_line(std::string_view text, uint64_t now, std::optional<std::string_view> client_ip,
                       const SshdRules& rules) {
  (void)rules;  // taken by the verdict's settings-aware checks
  LineVerdict v;
  auto line = read_sshd_line(text);
  if (!line) {
    v.no_key = std::move(line.error().text);
    return v;
  }
  v.line = std::move(*line);
  if (!v.line->options_text.empty()) {
    auto options = parse_sshd_options(v.line->options_text);
    if (!options) {
      v.refusal = "bad key options: " + options.error();
      return v;
    }
    v.options = std::move(*options);
  }
  if (v.options.cert_authority) {
    v.refusal = "cert-authority admits certificates only";
  } else if (v.options.principals) {
    v.refusal = "principals on non-CA key";
  }
  v.expired = v.options.expiry && now > 0 && *v.options.expiry < now;
  if (v.options.from) {
    if (!client_ip) {
      v.from = FromVerdict::CannotTell;
    } else {
      const bool admitted = sshd_from_match(*client_ip, *v.options.from) == 1;
      // Under UseDNS a host-name entry can still turn the answer: a negated
      // one can keep out what the address let in.
      v.from = admitted && from_depends_on_dns(*v.options.from, true) ? FromVerdict::CannotTell
               : admitted                                        ? FromVerdict::Permits
                                                                 : FromVerdict::Refuses;
    }
  }
  return v;
}

}  // namespace ostlink::keys
