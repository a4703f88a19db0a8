// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/key_line.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "keys/fingerprint.hpp"
#include "keys/sshd_line.hpp"
#include "protocol/base64.hpp"
#include "protocol/public_key.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::keys {
namespace {

bool is_key_separator(char c) { return c == ' ' || c == '\t'; }

struct BareKey {
  std::string type;
  sys::SshKey key;
};

// Reads "type base64[ comment]" with the same key reader as the bare-key rule;
// the error says why the text is not a public key.
std::expected<BareKey, std::string> read_bare_key(std::string_view text) {
  const auto type_end = std::ranges::find_if(text, is_key_separator) - text.begin();
  const std::string_view type = text.substr(0, type_end);
  std::string_view rest = text.substr(type_end);
  while (!rest.empty() && is_key_separator(rest.front())) rest.remove_prefix(1);
  const std::string_view b64 = rest.substr(0, std::ranges::find_if(rest, is_key_separator) - rest.begin());
  auto key = protocol::import_public_key(type, b64);
  if (!key) return std::unexpected(std::string(protocol::key_refusal_text(key.error())));
  return BareKey{std::string(type), std::move(*key)};
}

// Where the options field ends: the first white space outside double quotes.
// Inside quotes \" does not close the quoted part.
std::optional<size_t> options_end(std::string_view text) {
  bool quoted = false;
  bool escaped = false;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t at = text.size() - rest.size();
    const auto cp = protocol::next_code_point(rest);
    if (!cp) continue;
    if (quoted) {
      // Only a double quote can be escaped, exactly as sshd reads the line: a
      // backslash before anything else is an ordinary character.
      if (*cp == U'"' && !escaped) quoted = false;
      escaped = *cp == U'\\';
    } else if (*cp == U'"') {
      quoted = true;
    } else if (protocol::is_unicode_whitespace(*cp)) {
      return at;
    }
  }
  return std::nullopt;
}

// The two fields read_bare_key looks at, found the same way.
struct KeyFields {
  std::string_view type;
  std::string_view base64;
  std::string_view rest;  // everything after the Base64 field
};

KeyFields key_fields(std::string_view text) {
  const auto type_end = sshd_field_end(text);
  KeyFields fields{.type = text.substr(0, type_end)};
  std::string_view rest = text.substr(type_end);
  while (!rest.empty() && is_key_separator(rest.front())) rest.remove_prefix(1);
  const auto b64_end = sshd_field_end(rest);
  fields.base64 = rest.substr(0, b64_end);
  fields.rest = rest.substr(b64_end);
  return fields;
}

uint32_t read_u32(std::span<const uint8_t> bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Takes one SSH string off the front of `blob`.
std::optional<std::span<const uint8_t>> take_string(std::span<const uint8_t>& blob) {
  if (blob.size() < 4) return std::nullopt;
  const uint32_t n = read_u32(blob);
  if (n > blob.size() - 4) return std::nullopt;
  const auto field = blob.subspan(4, n);
  blob = blob.subspan(4 + n);
  return field;
}

// A positive integer in its one shortest mpint form.
bool is_minimal_mpint(std::span<const uint8_t> n) {
  if (n.empty() || (n[0] & 0x80) != 0) return false;
  return n[0] != 0 || (n.size() > 1 && (n[1] & 0x80) != 0);
}

bool is_text(std::span<const uint8_t> field, std::string_view text) {
  return std::ranges::equal(field, text, [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
}

// True when the blob is written the one way the key library writes it back:
// each field in its shortest form, nothing after the last. Such a blob is its
// own canonical form, so a different blob of this shape is a different key.
// For other key types (or other shapes) we cannot tell without parsing.
bool is_canonical_blob(std::string_view type, std::span<const uint8_t> blob) {
  const auto name = take_string(blob);
  if (!name || !is_text(*name, type)) return false;
  if (type == "ssh-ed25519") {
    const auto point = take_string(blob);
    return point && point->size() == 32 && blob.empty();
  }
  if (type == "ssh-rsa") {
    const auto e = take_string(blob);
    const auto n = e ? take_string(blob) : std::nullopt;
    return n && is_minimal_mpint(*e) && is_minimal_mpint(*n) && blob.empty();
  }
  constexpr struct {
    std::string_view type, curve;
    size_t coordinate;
  } curves[] = {
      {"ecdsa-sha2-nistp256", "nistp256", 32},
      {"ecdsa-sha2-nistp384", "nistp384", 48},
      {"ecdsa-sha2-nistp521", "nistp521", 66},
  };
  for (const auto& c : curves) {
    if (type != c.type) continue;
    const auto curve = take_string(blob);
    const auto point = curve ? take_string(blob) : std::nullopt;
    // Uncompressed points only: a compressed one names the same key in
    // fewer bytes.
    return point && is_text(*curve, c.curve) && point->size() == 1 + 2 * c.coordinate &&
           (*point)[0] == 0x04 && blob.empty();
  }
  return false;
}

}  // namespace

std::expected<KeyLine, std::string> read_key_line(std::string_view entry) {
  const std::string_view text = protocol::trim_unicode(entry);
  // sshd skips these lines, so a commented-out key is no key: it must neither
  // block adding the key again nor be removed with it.
  if (text.starts_with('#')) return std::unexpected("the line is a comment");
  std::string_view key_text = text;
  auto key = read_bare_key(text);
  if (!key) {
    const auto bare_error = key.error();
    const auto end = options_end(text);
    if (end) {
      key_text = protocol::trim_unicode(text.substr(*end));
      key = read_bare_key(key_text);
    }
    if (!key) {
      // A line that starts with a key type was meant as a bare key: say what
      // is wrong with that key rather than with a pretended options field.
      const auto unknown = protocol::key_refusal_text(protocol::KeyRefusal::UnknownAlgorithm);
      const auto& why = !end || bare_error != unknown ? bare_error : key.error();
      return std::unexpected(why);
    }
  }
  KeyLine line{.type = std::move(key->type), .key = std::move(key->key)};
  line.options = protocol::trim_unicode(text.substr(0, static_cast<size_t>(key_text.data() - text.data())));
  line.comment = protocol::trim_unicode(key_fields(key_text).rest);
  return line;
}

Result<std::string> entry_key_identity(std::string_view entry) {
  auto key = read_key_line(entry);
  if (!key) return message_error(fmt::format("invalid authorized_keys entry: {}", key.error()));
  // Exporting writes the blob alone, so the comment never takes part.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key->key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return message_error("could not encode SSH public key: the key library could not export the key");
  }
  std::string identity = key->type + " " + b64;
  ssh_string_free_char(b64);
  return identity;
}

namespace {

// The fingerprint of `fields` when they hold an Ed25519 key in canonical form.
std::optional<std::string> canonical_ed25519_fingerprint(const KeyFields& fields) {
  if (fields.type != "ssh-ed25519") return std::nullopt;
  std::array<uint8_t, 64> buffer;
  const auto size = protocol::base64_decode_into(fields.base64, true, buffer);
  if (!size || !is_canonical_blob(fields.type, std::span(buffer.data(), *size))) return std::nullopt;
  Digest digest;
  SHA256(buffer.data(), *size, digest.data());
  return fingerprint_text(digest);
}

bool is_known_type(std::string_view type) { return protocol::is_key_algorithm_name(type); }

}  // namespace

std::expected<KeyLineSummary, std::string> summarize_key_line(std::string_view entry) {
  const std::string_view text = protocol::trim_unicode(entry);
  if (!text.starts_with('#')) {
    // Mirrors read_key_line: the bare reading first; the one after the
    // options field only when the bare one cannot be a key at all.
    std::string_view key_text = text;
    auto fields = key_fields(text);
    auto fingerprint = canonical_ed25519_fingerprint(fields);
    if (!fingerprint && !is_known_type(fields.type)) {
      if (const auto end = options_end(text)) {
        key_text = protocol::trim_unicode(text.substr(*end));
        fields = key_fields(key_text);
        fingerprint = canonical_ed25519_fingerprint(fields);
      }
    }
    if (fingerprint) {
      return KeyLineSummary{
          .options = protocol::trim_unicode(text.substr(0, static_cast<size_t>(key_text.data() - text.data()))),
          .type = std::string(fields.type),
          .fingerprint = std::move(*fingerprint),
          .comment = protocol::trim_unicode(fields.rest)};
    }
  }
  auto line = read_key_line(entry);
  if (!line) return std::unexpected(line.error());
  auto fingerprint = fingerprint_text(line->key.get());
  if (!fingerprint) return std::unexpected(fingerprint.error().text());
  return KeyLineSummary{line->options, std::move(line->type), std::move(*fingerprint), line->comment};
}

Result<IdentityMatcher> IdentityMatcher::for_entry(std::string_view entry) {
  auto read = read_sshd_line(entry);
  if (!read) {
    auto identity = entry_key_identity(entry);
    if (!identity) return std::unexpected(identity.error());
    return message_error(fmt::format("invalid authorized_keys entry: {}", read.error().text));
  }
  IdentityMatcher matcher;
  matcher.identity_ = read->key.identity();
  matcher.type_ = read->key.type_name();
  matcher.base64_ = matcher.identity_.substr(matcher.type_.size() + 1);
  matcher.blob_ = std::move(read->key.blob);
  return matcher;
}

namespace {

std::string_view skip_separators(std::string_view s) {
  while (!s.empty() && is_key_separator(s.front())) s.remove_prefix(1);
  return s;
}

// "AAAAC3NzaC1lZDI1NTE5AAAAI" (the name and the length 32), a next character
// of value 0-15 and 42 more: the text of a 51-byte canonical blob.
bool is_canonical_ed25519_text(std::string_view b64) {
  constexpr std::string_view kPrefix = "AAAAC3NzaC1lZDI1NTE5AAAAI";
  // 51 bytes are 17 whole groups. The rest need not be checked: with a
  // byte outside the alphabet the text is no key at all, which is just as
  // surely not ours.
  return b64.size() == 68 && b64.starts_with(kPrefix) && b64[25] >= 'A' && b64[25] <= 'P';
}

std::string_view blob_name(std::span<const uint8_t> blob) {
  const auto name = take_string(blob);
  if (!name) return {};
  return std::string_view(reinterpret_cast<const char*>(name->data()), name->size());
}

}  // namespace

// What the bare reading of `cp` (sshd's first try) gives, told without
// parsing the key wherever the bytes settle it.
IdentityMatcher::Verdict IdentityMatcher::quick_verdict(std::string_view cp) const {
  const auto fields = key_fields(cp);
  if (fields.type.size() == cp.size() || !is_sshd_key_type(fields.type) || is_sshd_certificate_type(fields.type) ||
      fields.base64.empty()) {
    return Verdict::NotBare;
  }
  const bool our_type = sshd_type_reads_as(fields.type, type_);
  if (fields.base64 == base64_) return our_type ? Verdict::Same : Verdict::NotBare;
  // The commonest line by far, told from its text alone: an Ed25519 key in
  // its canonical form other than ours. Its Base64 is never a key type name,
  // so sshd's second reading (as options) cannot find a key either.
  if (fields.type == "ssh-ed25519" && is_canonical_ed25519_text(fields.base64)) return Verdict::Different;
  // (A plain loop: find_first_of calls memchr once per character.)
  if (std::ranges::any_of(fields.base64, [](char c) { return c == '\r' || c == '\n' || c == '\v' || c == '\f'; })) {
    return Verdict::Unsure;
  }
  // Decoded on the stack: this runs once for nearly every line of the file.
  // Without white space inside, OpenSSH's decoder and our strict one agree.
  std::array<uint8_t, 2048> buffer;
  const auto size = protocol::base64_decode_into(fields.base64, true, buffer);
  if (!size) return fields.base64.size() * 3 / 4 <= buffer.size() ? Verdict::NotBare : Verdict::Unsure;
  const std::span<const uint8_t> blob(buffer.data(), *size);
  if (std::ranges::equal(blob, blob_)) return our_type ? Verdict::Same : Verdict::NotBare;
  // A canonical blob other than ours is another key, or none; either way
  // the line cannot hold ours: a key type name is never an options field
  // sshd takes, and valid Base64 is never a key type name.
  if (is_canonical_blob(blob_name(blob), blob)) return Verdict::Different;
  return Verdict::Unsure;
}

bool IdentityMatcher::matches(std::string_view line) const {
  const std::string_view cp = skip_separators(sshd_visible(line));
  if (sshd_skips(cp)) return false;
  Verdict verdict = quick_verdict(cp);
  if (verdict == Verdict::NotBare) {
    // sshd's second try: an options field, then the key.
    const auto end = sshd_options_end(cp);
    if (!end) return false;
    verdict = quick_verdict(skip_separators(cp.substr(*end)));
    if (verdict == Verdict::NotBare) return false;
  }
  if (verdict != Verdict::Unsure) return verdict == Verdict::Same;
  auto read = read_sshd_line(line);
  return read && read->key.blob == blob_;
}

}  // namespace ostlink::keys
