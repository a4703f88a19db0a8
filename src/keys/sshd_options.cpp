// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/sshd_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <netdb.h>

#include "keys/release_grammar.hpp"

namespace ostlink::keys {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ignoring_case(a, b);
}

// opt_flag: 1 for the flag, 0 for its no- form, -1 for neither.
int opt_flag(std::string_view name, bool negatable, std::string_view& opts) {
  std::string_view s = opts;
  bool negated = false;
  if (negatable && starts_with_ignoring_case(s, "no-")) {
    s.remove_prefix(3);
    negated = true;
  }
  if (!starts_with_ignoring_case(s, name)) return -1;
  opts = s.substr(name.size());
  return negated ? 0 : 1;
}

bool opt_match(std::string_view& opts, std::string_view name) {
  if (!starts_with_ignoring_case(opts, name) || opts.size() <= name.size() || opts[name.size()] != '=') return false;
  opts.remove_prefix(name.size() + 1);
  return true;
}

// opt_dequote: inside the quotes \" is a quote, every other backslash is
// itself.
std::expected<std::string, std::string> opt_dequote(std::string_view& opts) {
  if (opts.empty() || opts.front() != '"') return std::unexpected("missing start quote");
  size_t i = 1;
  std::string value;
  while (i < opts.size() && opts[i] != '"') {
    if (opts[i] == '\\' && i + 1 < opts.size() && opts[i + 1] == '"') ++i;
    value += opts[i++];
  }
  if (i == opts.size()) return std::unexpected("missing end quote");
  opts.remove_prefix(i + 1);
  return value;
}

// strtonum(s, 0, max): strtoll's syntax, the whole text, in range.
std::optional<long long> strtonum(const std::string& s, long long max) {
  if (s.empty()) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (end == s.c_str() || *end != '\0' || errno == ERANGE || v < 0 || v > max) return std::nullopt;
  return v;
}

int a2port(const std::string& s) {
  if (auto v = strtonum(s, 65535)) return static_cast<int>(*v);
  if (const servent* se = ::getservbyname(s.c_str(), "tcp")) return ntohs(static_cast<uint16_t>(se->s_port));
  return -1;
}

// handle_permit's check of "host:port" (permitlisten also takes a bare port).
bool valid_permit(std::string opt, bool bare_port) {
  if (bare_port && opt.find(':') == std::string::npos) opt = "*:" + opt;
  size_t host_end;
  if (!opt.empty() && opt.front() == '[') {
    const auto close = opt.find(']');
    if (close == std::string::npos) return false;
    host_end = close + 1;
  } else {
    host_end = opt.find_first_of(":/");
    if (host_end == std::string::npos) host_end = opt.size();
  }
  if (host_end < opt.size() && opt[host_end] != ':' && opt[host_end] != '/') return false;
  if (host_end >= 1025) return false;
  if (host_end == opt.size()) return false;  // no port
  const std::string port = opt.substr(host_end + 1);
  return port == "*" || a2port(port) > 0;
}

bool valid_env_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '_') return false;
  }
  return true;
}

bool at_end_of_options(std::string_view opts) { return opts.empty() || opts.front() == ' ' || opts.front() == '\t'; }

}  // namespace

std::vector<std::string> split_option_names(std::string_view field) {
  std::vector<std::string> names;
  std::string part;
  bool quoted = false, in_value = false;
  for (size_t i = 0; i <= field.size(); ++i) {
    if (i == field.size() || (!quoted && field[i] == ',')) {
      if (!part.empty()) names.push_back(part);
      part.clear();
      in_value = false;
      continue;
    }
    const char c = field[i];
    if (c == '\\' && i + 1 < field.size() && field[i + 1] == '"') {
      ++i;
      continue;
    }
    if (c == '"') quoted = !quoted;
    if (c == '=' && !quoted) in_value = true;
    if (!in_value && !quoted) part += c;
  }
  return names;
}

std::optional<uint64_t> parse_sshd_time(std::string_view s, const SshdRelease& release) {
  const bool utc_forms = grammar_of(release).utc_expiry;
  size_t l = s.size();
  bool utc = false;
  if (!utc_forms) {
    // Before 9.1 the value is cut into fixed slices whatever they hold, and
    // strptime may leave some unread ("20991299" is the 9th of December).
  } else if (l > 1 && equals_ignoring_case(s.substr(l - 1), "Z")) {
    utc = true;
    l -= 1;
  } else if (l > 3 && equals_ignoring_case(s.substr(l - 3), "UTC")) {
    utc = true;
    l -= 3;
  }
  const std::string t(s.substr(0, l));
  std::string buf;
  const char* fmt = nullptr;
  switch (l) {
    case 8:
      fmt = "%Y-%m-%d";
      buf = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2);
      break;
    case 12:
      fmt = "%Y-%m-%dT%H:%M";
      buf = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) + ":" +
            t.substr(10, 2);
      break;
    case 14:
      fmt = "%Y-%m-%dT%H:%M:%S";
      buf = t.substr(0, 4) + "-" + t.substr(4, 2) + "-" + t.substr(6, 2) + "T" + t.substr(8, 2) + ":" +
            t.substr(10, 2) + ":" + t.substr(12, 2);
      break;
    default: return std::nullopt;
  }
  // A NUL inside would end sshd's C string early.
  if (buf.find('\0') != std::string::npos) return std::nullopt;
  std::tm tm{};
  const char* rest = ::strptime(buf.c_str(), fmt, &tm);
  if (rest == nullptr || (utc_forms && *rest != '\0')) return std::nullopt;
  // tm_isdst stays 0, as in sshd's zeroed struct: the plain form is the
  // zone's standard time.
  const std::time_t tt = utc ? ::timegm(&tm) : std::mktime(&tm);
  if (tt < 0) return std::nullopt;
  return static_cast<uint64_t>(tt);
}

std::expected<SshdOptions, std::string> parse_sshd_options(std::string_view opts, const SshdRelease& release) {
  const ReleaseGrammar grammar = grammar_of(release);
  SshdOptions out;
  size_t environments = 0;
  std::vector<std::string> env_names;
  size_t permitopens = 0, permitlistens = 0;
  while (!at_end_of_options(opts)) {
    const std::string_view start = opts;
    auto record = [&](std::optional<std::string> value) {
      const std::string_view written = start.substr(0, start.size() - opts.size());
      const auto eq = value ? written.find('=') : std::string_view::npos;
      out.items.push_back({std::string(written.substr(0, eq)), std::move(value)});
    };
    int r;
    if ((r = opt_flag("restrict", false, opts)) != -1) {
      record(std::nullopt);
    } else if ((r = opt_flag("cert-authority", false, opts)) != -1) {
      out.cert_authority = r == 1;
      record(std::nullopt);
    } else if ((r = opt_flag("port-forwarding", true, opts)) != -1 ||
               (r = opt_flag("agent-forwarding", true, opts)) != -1 ||
               (r = opt_flag("x11-forwarding", true, opts)) != -1 ||
               (grammar.touch_required && (r = opt_flag("touch-required", true, opts)) != -1) ||
               (grammar.verify_required && (r = opt_flag("verify-required", true, opts)) != -1) ||
               (r = opt_flag("pty", true, opts)) != -1 ||
               (r = opt_flag("user-rc", true, opts)) != -1) {
      record(std::nullopt);
    } else if (opt_match(opts, "command") || opt_match(opts, "principals") || opt_match(opts, "from")) {
      const std::string_view name = start.substr(0, start.size() - opts.size() - 1);
      auto& slot = equals_ignoring_case(name, "command")      ? out.command
                   : equals_ignoring_case(name, "principals") ? out.principals
                                                              : out.from;
      if (slot) return std::unexpected("multiple \"" + std::string(name) + "\" clauses");
      auto value = opt_dequote(opts);
      if (!value) return std::unexpected(value.error());
      slot = *value;
      record(std::move(*value));
    } else if (opt_match(opts, "expiry-time")) {
      auto value = opt_dequote(opts);
      if (!value) return std::unexpected(value.error());
      const auto when = parse_sshd_time(*value, release);
      if (!when || *when == 0) return std::unexpected("invalid expires time");
      if (!out.expiry || *when < *out.expiry) out.expiry = *when;
      record(std::move(*value));
    } else if (opt_match(opts, "environment")) {
      if (grammar.environment_limit && environments > 1024) return std::unexpected("too many environment strings");
      auto value = opt_dequote(opts);
      if (!value) return std::unexpected(value.error());
      const auto eq = value->find('=');
      if (eq == std::string::npos) return std::unexpected("invalid environment string");
      // Cut at a NUL as sshd's C string would be: none can occur here, the
      // line already ended at its first NUL.
      const std::string name = value->substr(0, eq);
      if (!valid_env_name(name)) return std::unexpected("invalid environment string");
      // Before 8.7 every entry is kept (and counted), the last one applied.
      if (!grammar.environment_limit) {
        ++environments;
      } else if (std::find(env_names.begin(), env_names.end(), name) == env_names.end()) {
        env_names.push_back(name);
        ++environments;
      }
      record(std::move(*value));
    } else if (opt_match(opts, "permitopen") || opt_match(opts, "permitlisten")) {
      const bool listen = equals_ignoring_case(start.substr(0, 12), "permitlisten");
      size_t& count = listen ? permitlistens : permitopens;
      if (grammar.permit_limit && count > 4096) return std::unexpected("too many permission directives");
      auto value = opt_dequote(opts);
      if (!value) return std::unexpected(value.error());
      if (!valid_permit(*value, listen)) return std::unexpected("invalid permission port or hostname");
      ++count;
      record(std::move(*value));
    } else if (opt_match(opts, "tunnel")) {
      auto value = opt_dequote(opts);
      if (!value) return std::unexpected(value.error());
      if (!equals_ignoring_case(*value, "any") && !strtonum(*value, 0x7fffffff - 2)) {
        return std::unexpected("invalid tun device");
      }
      record(std::move(*value));
    }
    if (at_end_of_options(opts)) break;
    if (opts.front() != ',') return std::unexpected("unknown key option");
    opts.remove_prefix(1);
    if (opts.empty()) return std::unexpected("unexpected end-of-options");
  }
  return out;
}

}  // namespace ostlink::keys
