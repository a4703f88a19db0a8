// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// One line of a text log as syslog daemons write it:
//   "Jan  4 10:15:52 host sshd[812]: MESSAGE"              (the classic form)
//   "2027-01-04T10:15:52.123456+01:00 host sshd[812]: MESSAGE"  (RFC 3339, as
//   Debian 12's rsyslog writes it)
// The classic form has no year and is in local time: the reader infers the
// year from a later time it knows (the file's or the next line's). The text
// is outside input; a line of any other shape is no log line.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostlink::sshlog {

// A classic time stamp: month 1-12, day 1-31, no year, local time.
struct ClassicTime {
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct SyslogLine {
  std::optional<int64_t> unix_time;  // an RFC 3339 stamp, in seconds
  ClassicTime classic;               // otherwise
  std::string_view host;
  std::string_view tag;  // "sshd"
  std::string_view pid;  // "812", or empty
  std::string_view message;
};

std::optional<SyslogLine> parse_syslog_line(std::string_view line);

// The year of a classic stamp, from a time known to come after it (a
// reference in local time): the reference's own year, or the one before when
// the stamp's day lies more than a day after the reference's ("Dec 31" read on
// 4 January).
int classic_year(const ClassicTime& stamp, int ref_year, int ref_month, int ref_day);

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int month, int day);

}  // namespace ostlink::sshlog
