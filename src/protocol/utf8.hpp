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

// Decodes the code point at the front of `text` and removes it; nullopt (and
// one byte removed) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view& text);
// Appends the UTF-8 form of a valid code point.
void append_utf8(std::string& out, char32_t cp);

bool is_unicode_whitespace(char32_t c);
// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_unicode(std::string_view text);
// Trims ASCII white space (space, tab, line feed, carriage return, form feed,
// vertical tab) from both ends.
std::string_view trim_ascii(std::string_view text);

}  // namespace ostlink::protocol
