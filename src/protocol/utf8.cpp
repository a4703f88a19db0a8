// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/utf8.hpp"

#include <cstring>

namespace ostlink::protocol {

// Decodes, checks, encodes and trims UTF-8 text. The decoder consumes from the front of the
// caller's view: a valid sequence goes whole, an invalid one loses a single byte, so a loop over a
// non-empty view keeps advancing. Empty input gives nullopt too but removes nothing, so a loop
// must test for empty or stop on nullopt.
std::optional<char32_t> next_multibyte_code_point(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(text[0]);
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    text.remove_prefix(1);
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest value that needs this length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    text.remove_prefix(1);
    return std::nullopt;
  }
  if (text.size() < len) {
    text.remove_prefix(1);
    return std::nullopt;
  }
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(text[i]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte goes, so the byte that broke the sequence is decoded afresh: E2 41
      // becomes U+FFFD and then "A" in utf8_lossy.
      text.remove_prefix(1);
      return std::nullopt;
    }
    // E2 82 AC: 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    text.remove_prefix(1);
    return std::nullopt;
  }
  text.remove_prefix(len);
  return cp;
}

bool is_valid_utf8(std::string_view bytes) {
  // Whole key files come through here: skip the plain ASCII part quickly.
  bytes.remove_prefix(ascii_prefix_length(bytes));
  while (!bytes.empty()) {
    if (!next_code_point(bytes)) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: a stray byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    auto cp = next_code_point(bytes);
    append_utf8(out, cp.value_or(U'\uFFFD'));
  }
  return out;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: decode forwards.
  for (;;) {
    // Decoded on a copy, so the character that ends the loop stays in `text`.
    std::string_view rest = text;
    auto cp = next_code_point(rest);
    if (!cp || !is_unicode_whitespace(*cp)) break;
    text = rest;
  }
  // Trailing: step back over one code point at a time.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::string_view tail = text.substr(start);
    auto cp = next_code_point(tail);
    // Bytes left in `tail` mean a broken ending: 20 80 decodes a space but leaves 80, so nothing
    // is cut.
    if (!cp || !tail.empty() || !is_unicode_whitespace(*cp)) break;
    text = text.substr(0, start);
  }
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(ws);
  // Without this, substr would throw on an all-blank text.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

size_t ascii_prefix_length(std::string_view bytes) {
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  size_t i = 0;
  // Eight bytes at a time: key files run to megabytes.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t word;
    // Copied because the data may be unaligned; byte order does not matter, as the mask is the
    // same in each byte.
    std::memcpy(&word, bytes.data() + i, 8);
    // `i` stays at the start of this word, and the byte loop below finds the exact end.
    if ((word & kHighBits) != 0) break;
  }
  while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0x80) == 0) ++i;
  return i;
}

}  // namespace ostlink::protocol
