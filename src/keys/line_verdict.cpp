// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/line_verdict.hpp"

#include <algorithm>
#include <vector>

#include "keys/release_grammar.hpp"
#include "keys/sshd_match.hpp"

namespace ostlink::keys {

int sshd_from_match(std::string_view ip, std::string_view patterns, const SshdRelease& release) {
  const int mip = addr_match_list(ip, patterns, grammar_of(release));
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

namespace {

// The bits of an RSA key's modulus, from its canonical blob.
size_t rsa_bits(const std::vector<uint8_t>& blob) {
  size_t at = 0;
  auto next = [&]() -> std::pair<size_t, size_t> {
    if (blob.size() - at < 4) return {blob.size(), 0};
    const size_t n =
        (size_t{blob[at]} << 24) | (size_t{blob[at + 1]} << 16) | (size_t{blob[at + 2]} << 8) | blob[at + 3];
    const size_t from = at + 4;
    at = std::min(blob.size(), from + n);
    return {from, at - from};
  };
  next();  // the name
  next();  // e
  auto [from, size] = next();
  while (size > 0 && blob[from] == 0) {
    ++from;
    --size;
  }
  if (size == 0) return 0;
  size_t bits = (size - 1) * 8;
  for (uint8_t top = blob[from]; top != 0; top >>= 1) ++bits;
  return bits;
}

// The algorithms an OpenSSH client offers this key under; sshd takes the
// key when one of them is in PubkeyAcceptedAlgorithms (for ECDSA the name
// carries the curve, so a list of one curve refuses the others).
std::vector<std::string_view> algorithms_of(const SshdKey& key) {
  if (key.kind == KeyKind::Rsa) return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  return {key.type_name()};
}

// Whether the settings let this key's type through: the given list, or that
// release's default one (never ssh-dss; security keys since they exist).
bool algorithm_accepted(const SshdKey& key, const SshdRules& rules) {
  if (!rules.accepted_algorithms) return key.kind != KeyKind::Dsa;
  for (const auto algorithm : algorithms_of(key)) {
    if (std::ranges::find(*rules.accepted_algorithms, algorithm) != rules.accepted_algorithms->end()) return true;
  }
  return false;
}

// Why the key is refused before sshd opens any file, or why the release
// cannot read the line at all; empty when neither.
std::string refused_before_reading(const SshdLine& line, const SshdRules& rules, const SshdRelease& release,
                                   const ReleaseGrammar& grammar) {
  const std::string who = release.text();
  const KeyKind kind = line.key.kind;
  if (!rules.pubkey_authentication) return "ignored by sshd: PubkeyAuthentication no";
  if (!algorithm_accepted(line.key, rules)) return "ignored by sshd: PubkeyAcceptedAlgorithms";
  if (kind == KeyKind::Dsa && !grammar.dsa) return "sshd skips the line: " + who + " has no DSA keys";
  if ((kind == KeyKind::Ed25519Sk || kind == KeyKind::EcdsaSk) && !grammar.security_keys) {
    return "sshd skips the line: " + who + " knows no security-key types";
  }
  if (line.type.starts_with("webauthn-") && !grammar.webauthn_name) {
    return "sshd skips the line: " + who + " does not know " + std::string(line.type);
  }
  if (line.blob_short_name && !grammar.short_blob_names) {
    return "sshd skips the line: " + who + " reads no short type name inside a key";
  }
  if (kind == KeyKind::Rsa && grammar.required_rsa_size && rsa_bits(line.key.blob) < rules.required_rsa_size) {
    return "ignored by sshd: RequiredRSASize";
  }
  return {};
}

// The verdict of one known release (or, for an unknown one, the newest).
LineVerdict judge_for(SshdLine line, uint64_t now, std::optional<std::string_view> client_ip,
                      const SshdRules& rules, const SshdRelease& release) {
  LineVerdict v;
  const ReleaseGrammar grammar = grammar_of(release);
  v.line = std::move(line);
  if (!v.line->options_text.empty()) {
    auto options = parse_sshd_options(v.line->options_text, release);
    if (!options) {
      v.refusal = "bad key options: " + options.error();
    } else {
      v.options = std::move(*options);
    }
  }
  if (std::string before = refused_before_reading(*v.line, rules, release, grammar); !before.empty()) {
    v.refusal = std::move(before);
  }
  if (!v.refusal.empty()) return v;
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
      const bool admitted = sshd_from_match(*client_ip, *v.options.from, release) == 1;
      // Under UseDNS a host-name entry can still turn the answer: a negated
      // one can keep out what the address let in. Without it sshd matches
      // names against the address text, as sshd_from_match does.
      v.from = rules.use_dns && admitted && from_depends_on_dns(*v.options.from, true) ? FromVerdict::CannotTell
               : admitted                                                        ? FromVerdict::Permits
                                                                                 : FromVerdict::Refuses;
    }
  }
  return v;
}

int from_rank(FromVerdict from) {
  switch (from) {
    case FromVerdict::Any: return 0;
    case FromVerdict::Permits: return 1;
    case FromVerdict::CannotTell: return 2;
    case FromVerdict::Refuses: return 3;
  }
  return 3;
}

}  // namespace

LineVerdict judge_line(std::string_view text, uint64_t now, std::optional<std::string_view> client_ip,
                       const SshdRules& rules) {
  auto line = read_sshd_line(text);
  if (!line) {
    LineVerdict v;
    v.no_key = std::move(line.error().text);
    return v;
  }
  if (rules.release.known()) {
    LineVerdict v = judge_for(std::move(*line), now, client_ip, rules, rules.release);
    v.may_be_accepted = v.accepted();
    v.may_admit_now = v.admits_now();
    return v;
  }
  // Not knowing the release, take every grammar it may have: the line is a
  // way in only if all of them let the key in, and may still be one if any
  // does.
  std::optional<LineVerdict> cautious;
  bool any_accepts = false, any_admits = false;
  for (const SshdRelease& release : distinct_grammars()) {
    LineVerdict v = judge_for(*line, now, client_ip, rules, release);
    any_accepts = any_accepts || v.accepted();
    any_admits = any_admits || v.admits_now();
    if (!cautious) {
      cautious = std::move(v);
      continue;
    }
    if (cautious->refusal.empty() && !v.refusal.empty()) {
      cautious->refusal = v.refusal;
    }
    cautious->expired = cautious->expired || v.expired;
    if (from_rank(v.from) > from_rank(cautious->from)) cautious->from = v.from;
    if (cautious->options.items.empty() && !v.options.items.empty()) cautious->options = std::move(v.options);
  }
  if (!cautious->refusal.empty() && any_accepts) {
    cautious->refusal += " (on some releases of OpenSSH; which one this sshd is, is not known)";
  }
  cautious->may_be_accepted = any_accepts;
  cautious->may_admit_now = any_admits;
  return std::move(*cautious);
}

}  // namespace ostlink::keys
