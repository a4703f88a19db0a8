// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/sshd_line.hpp"

#include <cstring>

namespace ostlink::keys {
namespace {

NoKey no_key(std::string text) { return NoKey{std::move(text)}; }

bool is_separator(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_separators(std::string_view s) {
  while (!s.empty() && is_separator(s.front())) s.remove_prefix(1);
  return s;
}

size_t token_end(std::string_view s) { return sshd_field_end(s); }

struct BareRead {
  std::string_view type;
  SshdKey key;
  std::string_view rest;  // after the Base64 token
  bool short_name = false;
};


// sshkey_read, for a key of whatever type the line names.
std::expected<BareRead, NoKey> read_bare(std::string_view cp) {
  const size_t space = token_end(cp);
  if (space == cp.size()) return std::unexpected(no_key("no key after the key type"));
  const std::string_view type = cp.substr(0, space);
  if (!is_sshd_key_type(type)) return std::unexpected(no_key("unknown key type"));
  if (is_sshd_certificate_type(type)) return std::unexpected(no_key("a certificate line never admits a key"));
  std::string_view rest = skip_separators(cp.substr(space));
  if (rest.empty()) return std::unexpected(no_key("no key after the key type"));
  const size_t b64_end = token_end(rest);
  auto blob = sshd_base64_decode(rest.substr(0, b64_end));
  if (!blob) return std::unexpected(no_key("key data is not valid Base64"));
  auto key = parse_sshd_blob(type, *blob);
  if (!key) return std::unexpected(key.error());
  return BareRead{type, std::move(*key), rest.substr(b64_end), sshd_blob_names_short(*blob)};
}

// sshkey_advance_past_options: the end of the options field, or nullopt
// when it ends inside double quotes.
std::optional<size_t> options_field_end(std::string_view cp) {
  bool quoted = false;
  size_t i = 0;
  for (; i < cp.size() && (quoted || !is_separator(cp[i])); ++i) {
    if (cp[i] == '\\' && i + 1 < cp.size() && cp[i + 1] == '"') {
      ++i;
    } else if (cp[i] == '"') {
      quoted = !quoted;
    }
  }
  if (i == cp.size() && quoted) return std::nullopt;
  return i;
}

std::string_view comment_of(std::string_view rest) {
  rest = skip_separators(rest);
  if (rest.ends_with('\n')) rest.remove_suffix(1);
  while (rest.ends_with('\r')) rest.remove_suffix(1);
  while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::optional<size_t> sshd_options_end(std::string_view cp) { return options_field_end(cp); }

std::string_view sshd_visible(std::string_view line) { return line.substr(0, line.find('\0')); }

size_t sshd_field_end(std::string_view text) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
  const auto has_zero_byte = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  size_t i = 0;
  // A word with neither byte is passed whole; the test never misses one,
  // and the bytes of a word that may hold one are looked at one by one.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (has_zero_byte(word ^ (kOnes * ' ')) || has_zero_byte(word ^ (kOnes * '\t'))) break;
  }
  while (i < text.size() && !is_separator(text[i])) ++i;
  return i;
}

bool sshd_skips(std::string_view line) {
  const auto cp = skip_separators(line);
  return cp.empty() || cp.front() == '\n' || cp.front() == '#';
}

std::expected<SshdLine, NoKey> read_sshd_line(std::string_view whole) {
  const std::string_view cp = skip_separators(sshd_visible(whole));
  if (sshd_skips(cp)) return std::unexpected(no_key("blank or comment line"));
  auto bare = read_bare(cp);
  if (bare) {
    return SshdLine{.type = bare->type,
                    .key = std::move(bare->key),
                    .comment = comment_of(bare->rest),
                    .blob_short_name = bare->short_name};
  }
  const auto end = options_field_end(cp);
  if (!end) return std::unexpected(no_key("the options end inside double quotes"));
  auto after = read_bare(skip_separators(cp.substr(*end)));
  if (!after) {
    // White space that only looks like a separator is the likeliest fault.
    if (cp.front() == '\v' || cp.front() == '\f' || cp.front() == '\r' || cp.starts_with("\xc2\xa0")) {
      return std::unexpected(no_key("sshd skips only spaces and TABs at the start of a line"));
    }
    if (cp.find("\xc2\xa0") != std::string_view::npos) {
      return std::unexpected(no_key("a no-break space separates nothing for sshd"));
    }
    // A line that starts with a key type name was meant as a bare key: its
    // own fault is the one to show.
    const bool meant_bare = is_sshd_key_type(cp.substr(0, token_end(cp)));
    return std::unexpected(meant_bare ? bare.error() : after.error());
  }
  return SshdLine{.options_text = cp,
                  .options = cp.substr(0, *end),
                  .type = after->type,
                  .key = std::move(after->key),
                  .comment = comment_of(after->rest),
                  .blob_short_name = after->short_name};
}

}  // namespace ostlink::keys
