// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// One Match line judged as sshd judges it: every criterion must hold, and a
// criterion the connection does not answer (the first reading has no
// connection) does not hold.
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "sshd/config_eval.hpp"
#include "sshd/sshd_patterns.hpp"

namespace ostlink::sshd {
namespace {

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// a2port: 1 to 65535, digits only.
int port_number(const std::string& text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), digit)) {
    return -1;
  }
  const long value = std::strtol(text.c_str(), nullptr, 10);
  return value >= 1 && value <= 65535 ? static_cast<int>(value) : -1;
}

// Any negated hit among the account's groups spoils the match.
bool groups_match(const std::vector<std::string>& groups, std::string_view list) {
  bool found = false;
  for (const auto& group : groups) {
    const int r = match_pattern_list(group, list, false);
    if (r == -1) return false;
    if (r == 1) found = true;
  }
  return found;
}

}  // namespace

int match_criteria(const std::vector<std::string>& words, const MatchFacts* facts, std::vector<std::string>& warnings) {
  int result = 1;
  int attributes = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string attrib = words[i];
    if (attrib.empty()) break;
    if (attrib.front() == '#') break;
    ++attributes;
    if (same(attrib, "all")) {
      const bool more = i + 1 < words.size() && !words[i + 1].empty() && words[i + 1].front() != '#';
      return attributes > 1 || more ? -1 : 1;
    }
    if (same(attrib, "invalid-user")) {
      // The account is one the user database knows.
      result = 0;
      continue;
    }
    std::string arg;
    const auto equals = attrib.find('=');
    if (equals != std::string::npos) {
      arg = attrib.substr(equals + 1);
      attrib.resize(equals);
    } else if (i + 1 < words.size()) {
      arg = words[++i];
    }
    if (arg.empty() || arg.front() == '#') return -1;
    if (same(attrib, "user")) {
      if (!facts || match_pattern_list(facts->user, arg, false) != 1) result = 0;
    } else if (same(attrib, "group")) {
      if (!facts || !groups_match(facts->groups, arg)) result = 0;
    } else if (same(attrib, "host")) {
      if (!facts || match_hostname(facts->host, arg) != 1) result = 0;
    } else if (same(attrib, "address") || same(attrib, "localaddress")) {
      const std::string* address = !facts ? nullptr : same(attrib, "address") ? &facts->address : &facts->local_address;
      const int r = addr_match_list(address ? std::optional<std::string_view>(*address) : std::nullopt, arg);
      if (r == -2) return -1;
      if (r != 1) result = 0;
    } else if (same(attrib, "localport")) {
      const int port = port_number(arg);
      if (port < 0) return -1;
      if (!facts || port != facts->local_port) result = 0;
    } else if (same(attrib, "rdomain")) {
      // No routing domain is told to sshd for a loopback or ordinary connection.
      result = 0;
    } else if (same(attrib, "version")) {
      warnings.push_back("Match version " + arg +
                         " is taken as not applying: the exact sshd version is not known here");
      result = 0;
    } else {
      return -1;
    }
  }
  return attributes == 0 ? -1 : result;
}

}  // namespace ostlink::sshd
