// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/device_record.hpp"

#include <chrono>

#include <fmt/format.h>

#include "protocol/utf8.hpp"

namespace ostlink::keys {
namespace {

constexpr std::string_view kPrefix = "ostlink:v1,date=";
constexpr std::string_view kNameKey = ",name=";
// Upper case only: unescape looks digits up here too, so %2c is refused where %2C is read.
constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_separator(char c) { return c == ' ' || c == '\t'; }

// Everything that could end the field, split it or be read as another
// field's start is written as %XX; other text stays readable in the file.
bool needs_escape(char32_t c) {
  // The percent sign has to be in this set, or a name holding the text "%2C" would read back as a
  // comma.
  return c == U'%' || c == U',' || c == U'=' || c < 0x20 || (c >= 0x7F && c <= 0x9F) ||
         protocol::is_unicode_whitespace(c);
}

// Works by code point but escapes by byte: "Mac, 2" becomes "Mac%2C%202", and a no-break space
// becomes %C2%A0. Bytes that form no code point are escaped as well. The loop ends only if
// next_code_point shortens rest on every call, even a failed one.
std::string escape(std::string_view text) {
  std::string out;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view before = rest;
    const auto cp = protocol::next_code_point(rest);
    const auto bytes = before.substr(0, before.size() - rest.size());
    if (cp && !needs_escape(*cp)) {
      out += bytes;
      continue;
    }
    // Unsigned, so that b >> 4 stays a valid index for bytes from 0x80 up.
    for (unsigned char b : bytes) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" i is 1, and i + 2 reaches the size of 3.
    if (i + 2 >= text.size()) return std::nullopt;
    const auto hi = kHex.find(text[i + 1]);
    const auto lo = kHex.find(text[i + 2]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The caller makes sure that at + n lies within the text. ok is only ever cleared, so one flag can
// collect the outcome of several calls; once it is false the values mean nothing.
unsigned digits(std::string_view text, size_t at, size_t n, bool& ok) {
  unsigned value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') ok = false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

// Exactly "YYYY-MM-DDTHH:MM:SSZ" naming a real instant.
bool is_timestamp(std::string_view t) {
  // The size is tested first, which keeps every fixed index here and below in range.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z') {
    return false;
  }
  bool ok = true;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(digits(t, 0, 4, ok))),
                                         std::chrono::month(digits(t, 5, 2, ok)),
                                         std::chrono::day(digits(t, 8, 2, ok))};
  const unsigned h = digits(t, 11, 2, ok), m = digits(t, 14, 2, ok), s = digits(t, 17, 2, ok);
  // date.ok() turns down days such as 2026-02-30, and a leap second written as :60 is refused.
  return ok && date.ok() && h < 24 && m < 60 && s < 60;
}

}  // namespace

// Splits the instant at midnight: 90061 is one day plus 3661 seconds, giving 1970-01-02T01:01:01Z.
std::string utc_timestamp(uint64_t unix_seconds) {
  const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<int64_t>(unix_seconds))};
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{at - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

// The enrolled text goes in unescaped, so it must already have the form utc_timestamp gives, or
// parse_record_field will not take the field back.
std::string record_field(const DeviceRecord& record) {
  return fmt::format("{}{}{}{}", kPrefix, record.enrolled, kNameKey, escape(record.name));
}

// Strict: only the form record_field writes is a record, so one record has
// one spelling and a near miss is just a comment.
std::optional<DeviceRecord> parse_record_field(std::string_view field) {
  if (!field.starts_with(kPrefix)) return std::nullopt;
  field.remove_prefix(kPrefix.size());
  const auto date = field.substr(0, 20);
  // A date cut short fails is_timestamp first, so substr(20) never starts past the end.
  if (!is_timestamp(date) || !field.substr(20).starts_with(kNameKey)) return std::nullopt;
  const auto escaped = field.substr(20 + kNameKey.size());
  auto name = unescape(escaped);
  // Escaping the name again enforces the single spelling: "%41" decodes to "A", which escape would
  // have left plain, so the field is refused.
  if (!name || name->empty() || !protocol::is_valid_utf8(*name) || escape(*name) != escaped) return std::nullopt;
  return DeviceRecord{std::move(*name), std::string(date)};
}

std::string enrolled_line(std::string_view key_line, const DeviceRecord& record) {
  return fmt::format("{} {}", key_line, record_field(record));
}

// An escaped name holds no space or tab, so a record is always the last word. Both outcomes return
// views into the caller's comment, which must outlive them.
RecordedComment split_comment(std::string_view comment) {
  size_t start = comment.size();
  while (start > 0 && !is_separator(comment[start - 1])) --start;
  auto record = parse_record_field(comment.substr(start));
  // Without a record the whole comment is the device's own, trailing blanks included.
  if (!record) return {comment, std::nullopt};
  std::string_view own = comment.substr(0, start);
  while (!own.empty() && is_separator(own.back())) own.remove_suffix(1);
  return {own, std::move(record)};
}

}  // namespace ostlink::keys
