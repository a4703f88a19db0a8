// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/quick_key_pick.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "keys/device_record.hpp"
#include "keys/sshd_line.hpp"
#include "protocol/terminal_text.hpp"
#include "sys/digest.hpp"

namespace ostlink::keys {
namespace {

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// string "ssh-ed25519", string of 32 bytes, nothing after: the blob that
// sshd's reader writes back unchanged, so its hash is the fingerprint of
// the key a line reads from it. Any other blob may be written back
// otherwise (a short type name, a longer length field, trailing bytes).
constexpr std::array<uint8_t, 19> kEd25519Head = {0, 0, 0, 11,  's', 's', 'h', '-', 'e', 'd',
                                                  '2', '5', '5', '1', '9', 0, 0, 0, 32};

bool is_canonical_ed25519(std::span<const uint8_t> blob) {
  return blob.size() == kEd25519Head.size() + 32 && std::ranges::equal(blob.first(kEd25519Head.size()), kEd25519Head);
}

// fingerprint_text without its allocation: this runs for every line.
bool fingerprint_starts_with(const Digest& digest, std::string_view start) {
  constexpr std::string_view kPrefix = "SHA256:";
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, 7 + 43> text;
  std::ranges::copy(kPrefix, text.begin());
  size_t n = kPrefix.size();
  for (size_t i = 0; i < digest.size(); i += 3) {
    const uint32_t group = (uint32_t{digest[i]} << 16) | (i + 1 < digest.size() ? uint32_t{digest[i + 1]} << 8 : 0) |
                           (i + 2 < digest.size() ? uint32_t{digest[i + 2]} : 0);
    const size_t chars = std::min<size_t>(4, (digest.size() - i) * 8 / 6 + 1);
    for (size_t c = 0; c < chars; ++c) text[n++] = kAlphabet[(group >> (18 - 6 * c)) & 63];
  }
  return std::string_view(text.data(), n).starts_with(start);
}

}  // namespace

bool QuickKeyPick::record_may_name(std::string_view visible) const {
  if (!wanted_.display_name) return false;
  // The record is the last field of the comment, which ends where the line
  // does once its line ending and separators are cut.
  if (visible.ends_with('\n')) visible.remove_suffix(1);
  while (visible.ends_with('\r')) visible.remove_suffix(1);
  while (!visible.empty() && is_separator(visible.back())) visible.remove_suffix(1);
  size_t start = visible.size();
  while (start > 0 && !is_separator(visible[start - 1])) --start;
  const std::string_view field = visible.substr(start);
  if (!field.starts_with("ostlink:v1")) return false;  // settles it without parsing
  const auto record = parse_record_field(field);
  return record && protocol::device_display_name(record->name) == *wanted_.display_name;
}

bool QuickKeyPick::token_may_hold(std::string_view token) const {
  // Large enough for a canonical Ed25519 blob; a longer one (RSA) is let
  // through undecoded.
  std::array<uint8_t, 64> buffer;
  const auto size = sshd_base64_decode_into(token, buffer);
  if (!size) return size.error() == DecodeFault::TooLong;
  const std::span<const uint8_t> blob(buffer.data(), *size);
  if (!is_canonical_ed25519(blob)) return sshd_blob_may_hold_key(blob);
  const auto digest = sys::sha256_of(blob);
  if (!digest) return true;
  return (wanted_.fingerprint && *digest == *wanted_.fingerprint) ||
         (!wanted_.fingerprint_start.empty() && fingerprint_starts_with(*digest, wanted_.fingerprint_start));
}

bool QuickKeyPick::may_hold(std::string_view line) const {
  const std::string_view visible = sshd_visible(line);
  if (record_may_name(visible)) return true;
  if (!wanted_.fingerprint && wanted_.fingerprint_start.empty()) return false;
  // sshd takes the key's Base64 from one field between separators, whether
  // the line starts with the key type or with options: each such field of
  // the line is a candidate.
  for (size_t i = 0; i < visible.size();) {
    if (is_separator(visible[i])) {
      ++i;
      continue;
    }
    const size_t end = i + sshd_field_end(visible.substr(i));
    if (token_may_hold(visible.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

}  // namespace ostlink::keys
