// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/sshd_release.hpp"

#include <charconv>

#include <fmt/format.h>

namespace ostlink::keys {
namespace {

// "9.2p1 Debian-2" -> 9.2: digits, a dot, digits; what follows is the
// portable release and the vendor's, which do not change the rules.
std::optional<SshdRelease> numbers(std::string_view text) {
  SshdRelease release;
  const char* end = text.data() + text.size();
  auto [dot, e1] = std::from_chars(text.data(), end, release.major);
  if (e1 != std::errc{} || dot == end || *dot != '.' || release.major <= 0) return std::nullopt;
  auto [rest, e2] = std::from_chars(dot + 1, end, release.minor);
  if (e2 != std::errc{} || rest == dot + 1 || release.minor < 0) return std::nullopt;
  // No release has a number of five digits: such a string is made up.
  constexpr int kMost = 9999;
  if (release.major > kMost || release.minor > kMost) return std::nullopt;
  return release;
}

}  // namespace

std::string SshdRelease::text() const {
  return known() ? fmt::format("OpenSSH {}.{}", major, minor) : std::string("an unknown sshd");
}

std::optional<SshdRelease> release_from_identification(std::string_view id) {
  constexpr std::string_view prefixes[] = {"SSH-2.0-", "SSH-1.99-"};
  bool protocol_2 = false;
  for (auto prefix : prefixes) {
    if (id.starts_with(prefix)) {
      id.remove_prefix(prefix.size());
      protocol_2 = true;
      break;
    }
  }
  constexpr std::string_view openssh = "OpenSSH_";
  if (!protocol_2 || !id.starts_with(openssh)) return std::nullopt;
  id.remove_prefix(openssh.size());
  return numbers(id);
}

std::optional<SshdRelease> release_from_sshd_version(std::string_view output) {
  // "OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024" on a line of
  // its own (9.2 on), or inside the usage text that older releases print for
  // an unknown option. The first "OpenSSH_" followed by a number decides.
  constexpr std::string_view openssh = "OpenSSH_";
  for (size_t at = output.find(openssh); at != std::string_view::npos; at = output.find(openssh, at + 1)) {
    if (at > 0 && output[at - 1] != '\n' && output[at - 1] != ' ' && output[at - 1] != '\t') continue;
    if (auto release = numbers(output.substr(at + openssh.size()))) return release;
  }
  return std::nullopt;
}

}  // namespace ostlink::keys
