// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/pubkey_algorithms.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "sshd/sshd_patterns.hpp"

namespace ostlink::sshd {
namespace {

using keys::SshdRelease;

// A plain name and its certificate form are separate entries, so the pattern ssh-ed25519 admits
// the plain key alone, while ssh-ed25519* takes the certificate too.
constexpr std::string_view kEd = "ssh-ed25519", kEdCert = "ssh-ed25519-cert-v01@openssh.com";
constexpr std::string_view kSkEd = "sk-ssh-ed25519@openssh.com", kSkEdCert = "sk-ssh-ed25519-cert-v01@openssh.com";
constexpr std::string_view kP256 = "ecdsa-sha2-nistp256", kP256Cert = "ecdsa-sha2-nistp256-cert-v01@openssh.com";
constexpr std::string_view kP384 = "ecdsa-sha2-nistp384", kP384Cert = "ecdsa-sha2-nistp384-cert-v01@openssh.com";
constexpr std::string_view kP521 = "ecdsa-sha2-nistp521", kP521Cert = "ecdsa-sha2-nistp521-cert-v01@openssh.com";
constexpr std::string_view kSkP256 = "sk-ecdsa-sha2-nistp256@openssh.com";
constexpr std::string_view kSkP256Cert = "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com";
constexpr std::string_view kWebauthn = "webauthn-sk-ecdsa-sha2-nistp256@openssh.com";
constexpr std::string_view kWebauthnCert = "webauthn-sk-ecdsa-sha2-nistp256-cert-v01@openssh.com";
constexpr std::string_view kRsa = "ssh-rsa", kRsaCert = "ssh-rsa-cert-v01@openssh.com";
constexpr std::string_view kRsa256 = "rsa-sha2-256", kRsa256Cert = "rsa-sha2-256-cert-v01@openssh.com";
constexpr std::string_view kRsa512 = "rsa-sha2-512", kRsa512Cert = "rsa-sha2-512-cert-v01@openssh.com";
constexpr std::string_view kDss = "ssh-dss", kDssCert = "ssh-dss-cert-v01@openssh.com";

using Names = std::vector<std::string>;

Names names(std::initializer_list<std::string_view> list) { return Names(list.begin(), list.end()); }

// An unknown release: the newest read here.
SshdRelease known_or_newest(SshdRelease release) { return release.known() ? release : SshdRelease{10, 2}; }

// Names sshd also takes for a plain key type, in any case.
bool short_type_name(std::string_view name) {
  // These pass names_valid but are not algorithm names: the expansion in
  // assemble_pubkey_algorithms matches them as patterns, so a list of just "RSA" is valid here and
  // still ends in an error there for matching nothing.
  constexpr std::array<std::string_view, 6> shorts = {"RSA", "DSA", "ECDSA", "ED25519", "ECDSA-SK", "ED25519-SK"};
  return std::any_of(shorts.begin(), shorts.end(), [&](std::string_view s) {
    // The length is compared first, which keeps strncasecmp inside both views; neither has to end
    // in a null byte.
    return s.size() == name.size() && ::strncasecmp(s.data(), name.data(), s.size()) == 0;
  });
}

// a, then each name of b up to its first empty one that a lacks.
Names concatenate(Names a, const std::vector<std::string_view>& b) {
  for (auto name : b) {
    if (name.empty()) break;
    // The search covers names appended a moment ago, so repeats within b are dropped too and the
    // earliest place wins: {x, y} with {y, z, z} gives {x, y, z}.
    if (std::find(a.begin(), a.end(), name) == a.end()) a.emplace_back(name);
  }
  return a;
}

// The views borrow from list, which must outlive them and stay unmodified meanwhile.
std::vector<std::string_view> views(const Names& list) { return {list.begin(), list.end()}; }

// sshd refuses an empty value, and one whose names up to the first empty
// one include one that is neither an algorithm nor a pattern touching one
// (so a value that starts with a comma passes).
bool names_valid(std::string_view list, const Names& all) {
  if (list.empty()) return false;
  for (auto name : split_commas(list)) {
    if (name.empty()) break;
    if (std::find(all.begin(), all.end(), name) != all.end() || short_type_name(name)) continue;
    // Nonzero rather than 1: a negated hit gives -1 and counts as touching, so "!ssh-rsa" passes
    // here and gets its own message during the expansion.
    const auto touches = [&](const std::string& a) { return match_pattern_list(a, name, false) != 0; };
    if (std::none_of(all.begin(), all.end(), touches)) return false;
  }
  return true;
}

}  // namespace

std::string_view pubkey_algorithms_keyword(SshdRelease release) {
  return known_or_newest(release).at_least(8, 5) ? "PubkeyAcceptedAlgorithms" : "PubkeyAcceptedKeyTypes";
}

// The order matters as well as the content: assemble_pubkey_algorithms expands a wildcard in the
// order of this list.
std::vector<std::string> supported_key_algorithms(SshdRelease given) {
  const SshdRelease r = known_or_newest(given);
  if (!r.at_least(8, 2)) {
    return names({kEd, kEdCert, kRsa, kRsa256, kRsa512, kDss, kP256, kP384, kP521, kRsaCert, kRsa256Cert, kRsa512Cert,
                  kDssCert, kP256Cert, kP384Cert, kP521Cert});
  }
  if (!r.at_least(9, 2)) {
    // In this range the certificates follow all the plain names; from 9.2 on each stands next to
    // its plain form, so the same wildcard expands in another order.
    Names list = names({kEd, kEdCert, kSkEd, kSkEdCert, kRsa, kRsa256, kRsa512, kDss, kP256, kP384, kP521, kSkP256});
    if (r.at_least(8, 3)) list.emplace_back(kWebauthn);
    return concatenate(list,
                       {kRsaCert, kRsa256Cert, kRsa512Cert, kDssCert, kP256Cert, kP384Cert, kP521Cert, kSkP256Cert});
  }
  Names list = names({kEd, kEdCert, kSkEd, kSkEdCert, kP256, kP256Cert, kP384, kP384Cert, kP521, kP521Cert, kSkP256,
                      kSkP256Cert, kWebauthn});
  // An unknown release counts as 10.2 and so does not get this name.
  if (r.at_least(10, 3)) list.emplace_back(kWebauthnCert);
  // DSA is built by default up to 9.7, and cannot be built from 10.0.
  if (!r.at_least(9, 8)) list = concatenate(list, {kDss, kDssCert});
  return concatenate(list, {kRsa, kRsaCert, kRsa256, kRsa256Cert, kRsa512, kRsa512Cert});
}

// The order is one of preference and changes with the release: ECDSA comes before Ed25519 until
// 8.5 puts Ed25519 first. DSA is in none of these lists, even where it is supported, so it takes
// an explicit "+ssh-dss".
std::vector<std::string> default_pubkey_algorithms(SshdRelease given) {
  const SshdRelease r = known_or_newest(given);
  Names list;
  if (!r.at_least(8, 2)) {
    list = names({kP256Cert, kP384Cert, kP521Cert, kEdCert, kRsa512Cert, kRsa256Cert, kRsaCert, kP256, kP384, kP521,
                  kEd, kRsa512, kRsa256, kRsa});
  } else if (!r.at_least(8, 5)) {
    list = names({kP256Cert, kP384Cert, kP521Cert, kSkP256Cert, kEdCert, kSkEdCert, kRsa512Cert, kRsa256Cert,
                  kRsaCert, kP256, kP384, kP521, kSkP256, kEd, kSkEd, kRsa512, kRsa256, kRsa});
  } else {
    list = names({kEdCert, kP256Cert, kP384Cert, kP521Cert, kSkEdCert, kSkP256Cert});
    if (r.at_least(10, 3)) list.emplace_back(kWebauthnCert);
    list = concatenate(list, {kRsa512Cert, kRsa256Cert});
    // SHA-1 RSA signatures left the defaults in 8.8.
    if (!r.at_least(8, 8)) list.emplace_back(kRsaCert);
    list = concatenate(list, {kEd, kP256, kP384, kP521, kSkEd, kSkP256});
    if (r.at_least(10, 3)) list.emplace_back(kWebauthn);
    list = concatenate(list, {kRsa512, kRsa256});
    if (!r.at_least(8, 8)) list.emplace_back(kRsa);
  }
  // sshd keeps only what it is built with.
  const Names all = supported_key_algorithms(r);
  // A name added to the defaults above must also be in supported_key_algorithms for that release,
  // or it silently disappears here.
  std::erase_if(list, [&](const std::string& n) { return std::find(all.begin(), all.end(), n) == all.end(); });
  return list;
}

// The value is built in two steps: its prefix decides how it combines with the defaults, then each
// resulting pattern is expanded to full names against what the release supports. A removal is
// finished after the first step, since the defaults are full names already.
Result<std::vector<std::string>> assemble_pubkey_algorithms(std::string_view configured, SshdRelease given) {
  const SshdRelease r = known_or_newest(given);
  const Names all = supported_key_algorithms(r);
  const Names def = default_pubkey_algorithms(r);
  if (configured.empty()) return def;
  const char form = configured.front();
  const bool caret_known = r.at_least(8, 2);
  // Before 8.2 the caret stays part of the first name, so "^ssh-rsa" fails the name check instead
  // of moving anything to the front.
  const bool prefixed = form == '+' || form == '-' || (form == '^' && caret_known);
  const std::string_view rest = prefixed ? configured.substr(1) : configured;
  // A removal list is not checked: a name unknown to the release just removes nothing.
  if (form != '-' && !names_valid(rest, all)) return message_error("Bad key types '" + std::string(configured) + "'");
  if (form == '-') {
    // The names left out are patterns too; nothing is added.
    Names kept;
    for (const auto& name : def) {
      // The whole list is matched at once, so a negation in it protects a name: "-*,!ssh-ed25519"
      // gives -1 for ssh-ed25519 and keeps it, and 1 for the others.
      if (match_pattern_list(name, rest, false) != 1) kept.push_back(name);
    }
    // sshd assembles the list again for each connection, and an empty one
    // then becomes the default: removing everything removes nothing.
    return kept.empty() ? def : kept;
  }
  Names list;
  if (form == '+') {
    // The defaults keep their places and only names they lack go to the end.
    list = concatenate(def, split_commas(rest));
  } else if (prefixed) {
    Names head;
    for (auto name : split_commas(rest)) head.emplace_back(name);
    // The configured names come first and are not repeated at their default place: "^ssh-ed25519"
    // on 9.6 moves it ahead of the certificates.
    list = concatenate(head, views(def));
  } else {
    for (auto name : split_commas(rest)) list.emplace_back(name);
  }
  Names result;
  for (const auto& pattern : list) {
    // Such a pattern could not yield 1 below, so without this check the negation would be dropped
    // without a word.
    if (pattern.starts_with('!')) {
      return message_error("negated algorithm '" + pattern + "' in " + std::string(configured));
    }
    Names matching;
    for (const auto& a : all) {
      if (match_pattern_list(a, pattern, false) == 1) matching.push_back(a);
    }
    // A name keeps the place of the first pattern that matched it. On 9.6
    // "rsa-sha2-512,rsa-sha2-*" gives rsa-sha2-512, then rsa-sha2-256, its certificate and the
    // rsa-sha2-512 certificate.
    result = concatenate(std::move(result), views(matching));
  }
  if (result.empty()) return message_error("no algorithm sshd knows in " + std::string(configured));
  return result;
}

}  // namespace ostlink::sshd
