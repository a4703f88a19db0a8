// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/syslog_line.hpp"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostlink::sshlog {
namespace {

std::string shown(std::string_view line) {
  // The parts point into line, which must outlive p; formatting below copies them out.
  const auto p = parse_syslog_line(line);
  if (!p) return "none";
  // Only an RFC 3339 stamp yields a Unix time. A classic one lacks year and zone, so its bare
  // fields are shown instead, without padding: "00:00:00" becomes "0:0:0".
  const std::string when = p->unix_time ? std::to_string(*p->unix_time)
                                        : fmt::format("{}-{} {}:{}:{}", p->classic.month, p->classic.day,
                                                      p->classic.hour, p->classic.minute, p->classic.second);
  // The pid is kept as text and is empty when the tag has no brackets, which shows as two blanks
  // between the bars.
  return fmt::format("{} | {} | {} | {} | {}", when, p->host, p->tag, p->pid, p->message);
}

// Both stamp forms, as syslog daemons write them, and lines of other shapes.
TEST(SyslogLine, ReadsBothStampForms) {
  // Three cases name one instant: 10:15:52+01:00, 09:15:52Z and 04:15:52-05:00 must all give
  // 1799054152, so an offset applied with the wrong sign fails. The fraction of a second is
  // dropped.
  const struct {
    const char* why;
    const char* line;
    const char* expected;
  } cases[] = {
      {"classic, day padded with a space", "Jan  4 10:15:52 vm sshd[812]: Accepted x",
       "1-4 10:15:52 | vm | sshd | 812 | Accepted x"},
      {"classic, two-digit day", "Dec 31 23:59:59 vm sshd-session[9]: m", "12-31 23:59:59 | vm | sshd-session | 9 | m"},
      {"no pid", "Feb 28 00:00:00 host.example.org sshd: m", "2-28 0:0:0 | host.example.org | sshd |  | m"},
      {"RFC 3339 with microseconds and an offset", "2027-01-04T10:15:52.123456+01:00 vm sshd[812]: m",
       "1799054152 | vm | sshd | 812 | m"},
      {"RFC 3339 in UTC", "2027-01-04T09:15:52Z vm sshd[1]: m", "1799054152 | vm | sshd | 1 | m"},
      {"a negative offset", "2027-01-04T04:15:52-05:00 vm sshd[1]: m", "1799054152 | vm | sshd | 1 | m"},
      {"an empty message", "Jan  4 10:15:52 vm sshd[1]: ", "1-4 10:15:52 | vm | sshd | 1 | "},
      {"no such month", "Foo  4 10:15:52 vm sshd[1]: m", "none"},
      {"hour 24", "Jan  4 24:00:00 vm sshd[1]: m", "none"},
      {"day 0", "Jan  0 10:15:52 vm sshd[1]: m", "none"},
      {"no offset", "2027-01-04T10:15:52 vm sshd[1]: m", "none"},
      {"month 13", "2027-13-04T10:15:52Z vm sshd[1]: m", "none"},
      {"a pid that is no number", "Jan  4 10:15:52 vm sshd[8x]: m", "none"},
      {"no colon after the tag", "Jan  4 10:15:52 vm sshd[1] m", "none"},
      {"no host", "Jan  4 10:15:52 sshd[1]: m", "none"},
      {"cut short", "Jan  4 10:15", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(shown(c.line), c.expected);
  }
}

// A classic stamp has no year: read on 4 January 2027, "Dec 31" is from 2026.
TEST(SyslogLine, InfersTheYearAcrossANewYear) {
  // A stamp may lie one day ahead of the reference and keep its year; beyond that it moves back
  // one. Against 4 January 2027, 5 January stays in 2027 and 6 January becomes 2026. The year
  // never moves forward: 1 January against 31 December 2026 gives 2026.
  const struct {
    const char* why;
    // Month, then day; the clock fields are left out because these cases differ by date alone.
    ClassicTime stamp;
    int ref_year, ref_month, ref_day;
    int expected;
  } cases[] = {
      {"the last day of the year before", {12, 31}, 2027, 1, 4, 2026},
      {"the same day", {1, 4}, 2027, 1, 4, 2027},
      {"a clock a day ahead of the file", {1, 5}, 2027, 1, 4, 2027},
      {"two days ahead is last year's", {1, 6}, 2027, 1, 4, 2026},
      {"earlier in the same year", {6, 1}, 2027, 7, 1, 2027},
      {"a reference of 31 December", {1, 1}, 2026, 12, 31, 2026},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The reference date is passed in rather than taken from the system clock, so the results
    // don't depend on the day the test runs.
    EXPECT_EQ(classic_year(c.stamp, c.ref_year, c.ref_month, c.ref_day), c.expected);
  }
}

}  // namespace
}  // namespace ostlink::sshlog
