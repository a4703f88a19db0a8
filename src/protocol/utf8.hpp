// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Small UTF-8 helpers for text that comes from outside: validity, decoding
// with replacement, and trimming of Unicode white space.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostlink::protocol {

bool is_valid_utf8(std::string_view bytes);
// How many bytes at the front are ASCII. They are whole characters, so only
// the rest needs decoding; most key files have no rest.
size_t ascii_prefix_length(std::string_view bytes);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The part of next_code_point for a front byte that is not ASCII.
std::optional<char32_t> next_multibyte_code_point(std::string_view& text);

// Decodes the code point at the front of `text` and removes it; nullopt (and
// one byte removed) for an invalid sequence. Inline for ASCII: every line of
// a key file is read a character at a time, and nearly all are ASCII.
inline std::optional<char32_t> next_code_point(std::string_view& text) {
  if (text.empty()) return std::nullopt;
  const auto front = static_cast<unsigned char>(text.front());
  if (front >= 0x80) return next_multibyte_code_point(text);
  text.remove_prefix(1);
  return front;
}
// Appends the UTF-8 form of a valid code point.
void append_utf8(std::string& out, char32_t cp);

inline bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}
// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace ostlink::protocol
