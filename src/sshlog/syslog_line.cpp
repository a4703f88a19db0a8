// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/syslog_line.hpp"

#include <array>

namespace ostlink::sshlog {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `at`, or nullopt.
std::optional<int> digits(std::string_view text, size_t at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool valid_clock(int hour, int minute, int second) {
  return hour < 24 && minute < 60 && second <= 60;  // a leap second is 60
}

// "Jan  4 10:15:52" and the space after it; the rest of the line.
std::optional<std::string_view> classic(std::string_view line, ClassicTime& out) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (line.size() < 16 || line[3] != ' ' || line[6] != ' ' || line[9] != ':' || line[12] != ':' ||
      line[15] != ' ') {
    return std::nullopt;
  }
  out.month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (line.substr(0, 3) == kMonths[i]) out.month = static_cast<int>(i) + 1;
  }
  const auto day = line[4] == ' ' ? digits(line, 5, 1) : digits(line, 4, 2);
  const auto hour = digits(line, 7, 2);
  const auto minute = digits(line, 10, 2);
  const auto second = digits(line, 13, 2);
  if (out.month == 0 || !day || *day < 1 || *day > 31 || !hour || !minute || !second ||
      !valid_clock(*hour, *minute, *second)) {
    return std::nullopt;
  }
  out.day = *day;
  out.hour = *hour;
  out.minute = *minute;
  out.second = *second;
  return line.substr(16);
}

// "2027-01-04T10:15:52[.frac](Z|+hh:mm|-hh:mm)" and the space after it.
std::optional<std::string_view> rfc3339(std::string_view line, int64_t& out) {
  const auto year = digits(line, 0, 4);
  const auto month = digits(line, 5, 2);
  const auto day = digits(line, 8, 2);
  const auto hour = digits(line, 11, 2);
  const auto minute = digits(line, 14, 2);
  const auto second = digits(line, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || line[4] != '-' || line[7] != '-' ||
      (line[10] != 'T' && line[10] != 't') || line[13] != ':' || line[16] != ':' || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || !valid_clock(*hour, *minute, *second)) {
    return std::nullopt;
  }
  size_t at = 19;
  if (at < line.size() && line[at] == '.') {
    ++at;
    const size_t start = at;
    while (at < line.size() && digit(line[at])) ++at;
    if (at == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < line.size() && (line[at] == 'Z' || line[at] == 'z')) {
    ++at;
  } else if (at < line.size() && (line[at] == '+' || line[at] == '-')) {
    const auto oh = digits(line, at + 1, 2);
    const auto om = digits(line, at + 4, 2);
    if (!oh || !om || line[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (line[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at >= line.size() || line[at] != ' ') return std::nullopt;
  out = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
  return line.substr(at + 1);
}

}  // namespace

int64_t days_from_civil(int64_t year, int month, int day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int classic_year(const ClassicTime& stamp, int ref_year, int ref_month, int ref_day) {
  // Days as month * 32 + day: only their order matters.
  return stamp.month * 32 + stamp.day > ref_month * 32 + ref_day + 1 ? ref_year - 1 : ref_year;
}

std::optional<SyslogLine> parse_syslog_line(std::string_view line) {
  SyslogLine out;
  std::optional<std::string_view> rest;
  if (!line.empty() && digit(line[0])) {
    int64_t time = 0;
    rest = rfc3339(line, time);
    if (rest) out.unix_time = time;
  } else {
    rest = classic(line, out.classic);
  }
  if (!rest) return std::nullopt;
  const size_t host_end = rest->find(' ');
  if (host_end == 0 || host_end == std::string_view::npos) return std::nullopt;
  out.host = rest->substr(0, host_end);
  std::string_view tail = rest->substr(host_end + 1);
  // "tag[pid]: " or "tag: "; the tag holds no space, bracket or colon.
  const size_t tag_end = tail.find_first_of("[: ");
  if (tag_end == 0 || tag_end == std::string_view::npos) return std::nullopt;
  out.tag = tail.substr(0, tag_end);
  tail.remove_prefix(tag_end);
  if (tail.starts_with('[')) {
    const size_t close = tail.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    out.pid = tail.substr(1, close - 1);
    for (const char c : out.pid) {
      if (!digit(c)) return std::nullopt;
    }
    tail.remove_prefix(close + 1);
  }
  if (!tail.starts_with(": ")) return std::nullopt;
  out.message = tail.substr(2);
  return out;
}

}  // namespace ostlink::sshlog
