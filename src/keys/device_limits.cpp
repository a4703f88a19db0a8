// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/device_limits.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "keys/line_verdict.hpp"

namespace ostlink::keys {
namespace {

struct Unit {
  char letter;
  uint64_t seconds;
  std::string_view one;
  std::string_view many;
};
constexpr std::array<Unit, 5> kUnits{{
    {'s', 1, "second", "seconds"},
    {'m', 60, "minute", "minutes"},
    {'h', 3600, "hour", "hours"},
    {'d', 86400, "day", "days"},
    {'w', 7 * 86400, "week", "weeks"},
}};

const Unit* unit_of(char letter) {
  for (const auto& u : kUnits) {
    if (u.letter == letter) return &u;
  }
  return nullptr;
}

std::string counted(uint64_t count, const Unit& unit) {
  return fmt::format("{} {}", count, count == 1 ? unit.one : unit.many);
}

// ---- from= lists -------------------------------------------------------------

// sshd matches no sub-pattern this long (match_hostname), and no address
// needs a list longer than a few entries.
constexpr size_t kMaxEntryBytes = 1022;
constexpr size_t kMaxListBytes = 1024;

std::vector<std::string_view> entries_of(std::string_view list) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto comma = list.find(',');
    out.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool is_wildcard(char c) { return c == '*' || c == '?'; }

// Text a wildcard could match in an address as sshd writes it (hex digits,
// dots, colons; anything after a '%' names an IPv6 scope).
bool address_like(std::string_view entry) {
  const auto scope = entry.find('%');
  return std::ranges::all_of(entry.substr(0, scope), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':' ||
           is_wildcard(c);
  });
}

// A network as inet_pton reads it: enough to tell whether one entry covers
// another, which only ever leads to refusing a list that surely lets no one
// in.
struct Net {
  int family = 0;
  std::array<uint8_t, 16> bytes{};
  size_t mask = 0;
  size_t bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Net> read_net(std::string_view entry) {
  const auto slash = entry.find('/');
  const std::string address(entry.substr(0, slash));
  Net net;
  if (::inet_pton(AF_INET, address.c_str(), net.bytes.data()) == 1) {
    net.family = AF_INET;
  } else if (::inet_pton(AF_INET6, address.c_str(), net.bytes.data()) == 1) {
    net.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  net.mask = net.bits();
  if (slash != std::string_view::npos) {
    const auto digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    size_t mask = 0;
    for (char c : digits) mask = mask * 10 + static_cast<size_t>(c - '0');
    if (mask > net.bits()) return std::nullopt;
    net.mask = mask;
  }
  return net;
}

bool bit(const Net& n, size_t i) { return (n.bytes[i / 8] >> (7 - i % 8)) & 1; }

bool covers(const Net& outer, const Net& inner) {
  if (outer.family != inner.family || outer.mask > inner.mask) return false;
  for (size_t i = 0; i < outer.mask; ++i) {
    if (bit(outer, i) != bit(inner, i)) return false;
  }
  return true;
}

// Why one entry (its '!' taken off) cannot stand in a list, or nothing.
std::optional<std::string> entry_fault(std::string_view entry, bool negated, bool use_dns) {
  const std::string shown = fmt::format("{}{}", negated ? "!" : "", entry);
  if (entry.empty()) {
    return std::string("an empty entry (two commas in a row, a comma at either end or a lone '!') makes sshd "
                       "refuse every login through the line");
  }
  if (entry.size() > kMaxEntryBytes) {
    return fmt::format("an entry longer than {} bytes never matches in sshd", kMaxEntryBytes);
  }
  // Judged by sshd's own reader: on a list of this entry alone it reports
  // an error only for a network it cannot use.
  if (sshd_from_match("127.0.0.1", entry) < 0) {
    return fmt::format("{} is not a network sshd can use: the mask is too long, or the address has bits set "
                       "past it (a network is written 10.0.0.0/8, not 10.0.0.1/8)",
                       shown);
  }
  // An address or a network: sshd compares it with the client's address.
  if (!from_depends_on_dns(entry, false)) return std::nullopt;
  const bool wild = std::ranges::any_of(entry, is_wildcard);
  if (address_like(entry) && wild) return std::nullopt;
  if (!wild && (entry.find(':') != std::string_view::npos ||
                std::ranges::all_of(entry, [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))) {
    return fmt::format("{} is not an address sshd can read", shown);
  }
  if (use_dns) return std::nullopt;
  return fmt::format("{} is a host name, which sshd matches only when it looks the client up (UseDNS yes); "
                     "this sshd has UseDNS no, so the entry would never match",
                     shown);
}

}  // namespace

uint64_t ValidFor::seconds() const {
  const Unit* u = unit_of(unit);
  return count * (u ? u->seconds : 1);
}

std::string ValidFor::words() const {
  const Unit* u = unit_of(unit);
  return u ? counted(count, *u) : fmt::format("{} seconds", count);
}

std::expected<ValidFor, std::string> parse_valid_for(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("no duration given"));
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::unexpected(std::string("it does not start with a number"));
  if (digits == text.size()) return std::unexpected(std::string("the number has no unit"));
  if (digits + 1 != text.size()) return std::unexpected(fmt::format("'{}' is not a unit", text.substr(digits)));
  const Unit* unit = unit_of(text.back());
  if (unit == nullptr) return std::unexpected(fmt::format("'{}' is not a unit", text.substr(digits)));
  uint64_t count = 0;
  for (char c : text.substr(0, digits)) {
    count = count * 10 + static_cast<uint64_t>(c - '0');
    if (count > kMaxValidForSeconds) return std::unexpected(std::string("that is longer than 365 days"));
  }
  if (count == 0) return std::unexpected(std::string("a key valid for no time at all would never work"));
  const ValidFor valid{count, unit->letter};
  if (valid.seconds() > kMaxValidForSeconds) return std::unexpected(std::string("that is longer than 365 days"));
  return valid;
}

std::expected<void, std::string> check_from_patterns(std::string_view patterns, bool use_dns) {
  if (patterns.empty()) return std::unexpected(std::string("the list is empty"));
  if (patterns.size() > kMaxListBytes) {
    return std::unexpected(fmt::format("the list is longer than {} bytes", kMaxListBytes));
  }
  // Nothing an address or a host name holds; a quote or backslash would
  // also have to be escaped inside the option.
  for (char c : patterns) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') {
      return std::unexpected(
          std::string("it holds a space, a quote, a backslash or a character outside printable ASCII, which no "
                      "address or host name has"));
    }
  }
  std::vector<Net> allowed;
  std::vector<Net> excluded;
  bool open_entry = false;  // a positive entry no network of ours stands for
  for (std::string_view entry : entries_of(patterns)) {
    const bool negated = entry.starts_with('!');
    if (negated) entry.remove_prefix(1);
    if (auto fault = entry_fault(entry, negated, use_dns)) return std::unexpected(*fault);
    if (negated && std::ranges::all_of(entry, [](char c) { return c == '*'; })) {
      return std::unexpected(fmt::format("!{} shuts out every address", entry));
    }
    const auto net = read_net(entry);
    if (negated) {
      if (net) excluded.push_back(*net);
    } else if (net) {
      allowed.push_back(*net);
    } else {
      open_entry = true;
    }
  }
  if (!open_entry && allowed.empty()) {
    return std::unexpected(std::string("it lets no one in: every entry is an exclusion ('!')"));
  }
  const bool all_covered = !open_entry && std::ranges::all_of(allowed, [&](const Net& a) {
    return std::ranges::any_of(excluded, [&](const Net& x) { return covers(x, a); });
  });
  if (all_covered) return std::unexpected(std::string("it lets no one in: an exclusion ('!') covers every entry"));
  return {};
}

std::string limit_options(const DeviceLimits& limits, std::optional<std::string_view> expiry_time) {
  std::vector<std::string> options;
  // restrict first: it turns off what stands to its left, and pty after it
  // turns the terminal back on.
  if (limits.restrict) {
    options.emplace_back("restrict");
    options.emplace_back("pty");
  }
  if (expiry_time) options.push_back(fmt::format("expiry-time=\"{}\"", *expiry_time));
  if (limits.from) options.push_back(fmt::format("from=\"{}\"", *limits.from));
  std::string out;
  for (const auto& option : options) out += (out.empty() ? "" : ",") + option;
  return out;
}

std::string utc_time_words(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm f{};
  if (::gmtime_r(&t, &f) == nullptr) return fmt::format("{} seconds after the epoch", unix_seconds);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                                f.tm_hour, f.tm_min);
  if (f.tm_sec != 0) out += fmt::format(":{:02}", f.tm_sec);
  return out + " UTC";
}

std::string limits_words(const DeviceLimits& limits, std::optional<int64_t> end) {
  std::vector<std::string> parts;
  if (limits.valid_for) {
    parts.push_back(end ? fmt::format("for {}, until {}", limits.valid_for->words(), utc_time_words(*end))
                        : fmt::format("for {}", limits.valid_for->words()));
  }
  if (limits.from) parts.push_back("only from " + *limits.from);
  if (limits.restrict) parts.emplace_back("terminal only");
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

LineLimits line_limits(const std::vector<SshdOption>& options, std::optional<uint64_t> expiry) {
  LineLimits limits;
  limits.expiry = expiry;
  // sshd's defaults, then each flag in the order written: restrict clears
  // what is on at its place, a later flag sets one again.
  bool port = true, agent = true, x11 = true, pty = true, user_rc = true, command = false;
  for (const auto& option : options) {
    std::string name = option.name;
    std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    const bool off = name.starts_with("no-");
    const std::string_view flag = off ? std::string_view(name).substr(3) : std::string_view(name);
    if (name == "restrict") {
      port = agent = x11 = pty = user_rc = false;
    } else if (flag == "port-forwarding") {
      port = !off;
    } else if (flag == "agent-forwarding") {
      agent = !off;
    } else if (flag == "x11-forwarding") {
      x11 = !off;
    } else if (flag == "pty") {
      pty = !off;
    } else if (flag == "user-rc") {
      user_rc = !off;
    } else if (name == "command") {
      command = true;
    } else if (name == "from" && option.value) {
      limits.from = *option.value;
    }
  }
  limits.terminal_only = pty && !port && !agent && !x11 && !user_rc && !command;
  return limits;
}

namespace {

// The largest unit that fits, rounded down: "6 days", "1 hour".
std::string span_words(uint64_t seconds) {
  for (auto it = kUnits.rbegin() + 1; it != kUnits.rend(); ++it) {  // weeks read as days
    if (seconds >= it->seconds) return counted(seconds / it->seconds, *it);
  }
  return counted(seconds, kUnits[0]);
}

}  // namespace

std::string line_limits_words(const LineLimits& limits, uint64_t now) {
  std::vector<std::string> parts;
  if (limits.expiry) {
    // sshd refuses the key once the clock is past the expiry second.
    parts.push_back(*limits.expiry < now
                        ? fmt::format("expired {} ago: sshd refuses it", span_words(now - *limits.expiry))
                        : fmt::format("expires in {}", span_words(*limits.expiry - now)));
  }
  if (limits.from) parts.push_back("from " + *limits.from);
  if (limits.terminal_only) parts.emplace_back("terminal only");
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : "; ") + part;
  return out;
}

}  // namespace ostlink::keys
