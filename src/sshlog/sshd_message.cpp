// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/sshd_message.hpp"

#include <charconv>

namespace ostlink::sshlog {
namespace {

bool take(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// A word up to the next space (or, for a fingerprint, a comma: sshd adds
// ", " and more after it for some methods).
std::string_view word(std::string_view& text, std::string_view stops = " ") {
  const size_t end = std::min(text.find_first_of(stops), text.size());
  const std::string_view out = text.substr(0, end);
  text.remove_prefix(end);
  return out;
}

template <class T>
std::optional<T> number(std::string_view digits) {
  T value{};
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// "SHA256:..." or "MD5:..", as sshd's FingerprintHash writes it.
bool fingerprint_like(std::string_view fp) {
  return (fp.starts_with("SHA256:") && fp.size() > 7) || (fp.starts_with("MD5:") && fp.size() > 4);
}

// "TYPE FP" at the start of `text`; the fingerprint, or empty.
std::string_view typed_fingerprint(std::string_view& text) {
  if (word(text).empty() || !take(text, " ")) return {};
  const std::string_view fp = word(text, " ,");
  return fingerprint_like(fp) ? fp : std::string_view();
}

SshdMessage accepted_login(std::string_view rest) {
  // The user name comes first and may be anything sshd was sent up to 100
  // bytes; the first " from " ends it, since sshd refuses names with spaces.
  const size_t from = rest.find(" from ");
  if (from == 0 || from == std::string_view::npos) return {};
  AcceptedLogin login;
  login.user = rest.substr(0, from);
  rest.remove_prefix(from + 6);
  login.address = word(rest);
  if (login.address.empty() || !take(rest, " port ")) return {};
  const auto port = number<uint16_t>(word(rest));
  if (!port || !take(rest, " ssh2: ")) return {};
  login.port = *port;
  std::string_view key = rest;
  const std::string_view type = word(key);
  if (type.ends_with("-CERT")) {
    // "... ID <key id> (serial N) CA TYPE FP": the key id is the
    // certificate's own text, so the last " CA " is the one sshd wrote.
    const size_t ca = rest.rfind(" CA ");
    if (ca == std::string_view::npos) return {};
    rest.remove_prefix(ca + 4);
  }
  login.fingerprint = typed_fingerprint(rest);
  if (login.fingerprint.empty()) return {};
  return login;
}

SshdMessage found_at(std::string_view fingerprint, std::string_view rest) {
  if (fingerprint.empty() || !take(rest, " found at ")) return {};
  const size_t colon = rest.rfind(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const auto line = number<size_t>(rest.substr(colon + 1));
  if (!line || *line == 0) return {};
  return AcceptedKey{fingerprint, rest.substr(0, colon), *line};
}

}  // namespace

SshdMessage parse_sshd_message(std::string_view message) {
  std::string_view rest = message;
  if (take(rest, "Accepted publickey for ")) return accepted_login(rest);
  if (take(rest, "Accepted key ")) {
    const std::string_view fp = typed_fingerprint(rest);
    return found_at(fp, rest);
  }
  if (take(rest, "Accepted certificate ID ")) {
    const size_t ca = rest.rfind(" signed by CA ");
    if (ca == std::string_view::npos) return {};
    rest.remove_prefix(ca + 14);
    const std::string_view fp = typed_fingerprint(rest);
    return found_at(fp, rest);
  }
  return {};
}

}  // namespace ostlink::sshlog
