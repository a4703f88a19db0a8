// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "protocol/name_form.hpp"

#include <cstdlib>
#include <limits>
#include <memory>

#include <utf8proc.h>

#include "protocol/char_width.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"

namespace ostlink::protocol {
namespace {

constexpr std::size_t kNameColumns = 80;

// utf8proc on valid UTF-8 (the callers make it so); on its own failure (out
// of memory) the text stays as it was rather than being lost.
std::string utf8proc_mapped(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                              static_cast<utf8proc_ssize_t>(text.size()), &out,
                              static_cast<utf8proc_option_t>(options));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0 || out == nullptr) return std::string(text);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string nfc(std::string_view text) { return utf8proc_mapped(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE); }

// Letters that a terminal draws as nothing at all but that Unicode does not
// count as white space: Hangul fillers, the Braille blank, Khmer's inherent
// vowels. A name made with them looks like one made with spaces.
bool is_blank_letter(char32_t c) {
  switch (c) {
    case U'\u115F': case U'\u1160': case U'\u3164': case U'\uFFA0': case U'\u2800': case U'\u17B4':
    case U'\u17B5':
      return true;
    default:
      return false;
  }
}

// Unicode's default-ignorable code points (variation selectors, the
// combining grapheme joiner, tag characters, ...): a terminal shows none of
// them, so two names that differ by them are one name.
bool is_default_ignorable(char32_t c) { return utf8proc_get_property(static_cast<utf8proc_int32_t>(c))->ignorable; }

// Invisible characters go without breaking a run of white space, so "a \u200B b"
// is "a b" and not "a  b".
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space = false;
  while (!text.empty()) {
    const char32_t c = next_code_point(text).value_or(U'\uFFFD');
    if (is_unicode_whitespace(c) || is_blank_letter(c)) {
      space = true;
      continue;
    }
    if (is_control_character(c) || is_invisible_format(c) || is_default_ignorable(c)) continue;
    if (space && !out.empty()) out += ' ';
    space = false;
    append_utf8(out, c);
  }
  return out;
}

// A dropped mark can uncover a space at the front, a cut one at the end.
std::string trimmed(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  return std::string(text);
}

std::string normal_within(std::string_view text, std::size_t columns) {
  // A cut can end in a space, and dropping an extra mark can leave a
  // composable pair: both are settled after the cut, so the result is its
  // own normal form.
  return nfc(trimmed(terminal_label(nfc(folded(text)), columns)));
}

// Typographic quotes as the ASCII ones a keyboard types; phones put curly
// ones into names by themselves.
char32_t plain_quote(char32_t c) {
  switch (c) {
    case U'\u2018': case U'\u2019': case U'\u201A': case U'\u201B': case U'\u2032': case U'\u02BC':
    case U'\u00B4': case U'`':
      return U'\'';
    case U'\u201C': case U'\u201D': case U'\u201E': case U'\u201F': case U'\u2033': case U'\u00AB':
    case U'\u00BB':
      return U'"';
    default:
      return c;
  }
}

}  // namespace

std::string normal_text(std::string_view text) {
  return normal_within(text, std::numeric_limits<std::size_t>::max());
}

std::string normal_name(std::string_view name) { return normal_within(name, kNameColumns); }

std::string loose_form(std::string_view text) {
  const std::string mapped = utf8proc_mapped(
      normal_text(text), UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_IGNORE);
  std::string out;
  out.reserve(mapped.size());
  for (std::string_view rest = mapped; !rest.empty();) {
    append_utf8(out, plain_quote(next_code_point(rest).value_or(U'\uFFFD')));
  }
  return out;
}

std::optional<std::string_view> impersonated_field(std::string_view normal) {
  // Judged in the loose form: a fullwidth "ＳＨＡ２５６：" or "（…）" reads the same.
  const std::string loose = loose_form(normal);
  if (loose.starts_with("sha256:")) return "a key fingerprint";
  const bool wrapped = loose.size() >= 2 && ((loose.front() == '(' && loose.back() == ')') ||
                                             (loose.front() == '[' && loose.back() == ']'));
  if (wrapped) return "a key comment or a mark of ostlink list";
  return std::nullopt;
}

}  // namespace ostlink::protocol
