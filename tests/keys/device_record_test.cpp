// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "keys/device_record.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::keys {
namespace {

// Dates are written the one way `list` reads back, at the edges of days,
// months and leap years.
TEST(UtcTimestamp, WritesIsoDates) {
  const struct {
    uint64_t seconds;
    std::string_view text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782399, "2000-02-28T23:59:59Z"},
      {951868800, "2000-03-01T00:00:00Z"},
      {1797416352, "2026-12-16T10:19:12Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utc_timestamp(c.seconds), c.text);
}

// Whatever the name holds, the record reads back as written and the
// device's own comment stays apart from it.
TEST(DeviceRecord, RoundTripsThroughTheComment) {
  const struct {
    const char* why;
    std::string name;
    std::string own;
    std::string_view field;
  } cases[] = {
      {"plain", "Alice's iPhone", "me@phone", "ostlink:v1,date=2026-12-16T10:19:12Z,name=Alice's%20iPhone"},
      {"no own comment", "Pixel", "", "ostlink:v1,date=2026-12-16T10:19:12Z,name=Pixel"},
      {"separators of the field", "a,b=c%d e", "x",
       "ostlink:v1,date=2026-12-16T10:19:12Z,name=a%2Cb%3Dc%25d%20e"},
      {"unicode kept, unicode space escaped", "J\u00fcrgen\u00a0\u2028T", "",
       "ostlink:v1,date=2026-12-16T10:19:12Z,name=J\u00fcrgen%C2%A0%E2%80%A8T"},
      {"own comment that looks like a record", "Real",
       "ostlink:v1,date=2001-01-01T00:00:00Z,name=Fake",
       "ostlink:v1,date=2026-12-16T10:19:12Z,name=Real"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const DeviceRecord record{c.name, "2026-12-16T10:19:12Z"};
    EXPECT_EQ(record_field(record), c.field);
    const std::string key = c.own.empty() ? "ssh-ed25519 AAAA" : "ssh-ed25519 AAAA " + c.own;
    const std::string line = enrolled_line(key, record);
    const std::string_view comment = std::string_view(line).substr(17);
    const auto split = split_comment(comment);
    ASSERT_TRUE(split.record);
    EXPECT_EQ(split.record->name, c.name);
    EXPECT_EQ(split.record->enrolled, "2026-12-16T10:19:12Z");
    EXPECT_EQ(split.own, c.own);
  }
}

// Only the exact form is a record; a near miss is an ordinary comment, so
// a record has one spelling and cannot be confused.
TEST(DeviceRecord, NearMissesAreComments) {
  const std::string_view cases[] = {
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=",
      "ostlink:v2,date=2026-12-16T10:19:12Z,name=x",
      "ostlink:v1,date=2026-02-30T10:19:12Z,name=x",
      "ostlink:v1,date=2026-12-16T24:00:00Z,name=x",
      "ostlink:v1,date=2026-12-16 10:19:12Z,name=x",
      "ostlink:v1,name=x,date=2026-12-16T10:19:12Z",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=a%2cb",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=a%4",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=%41",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=%FF",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=x,extra",
      "ostlink:v1,date=2026-12-16T10:19:12Z,name=x trailing",
  };
  for (const auto field : cases) {
    SCOPED_TRACE(field);
    EXPECT_FALSE(parse_record_field(field));
    EXPECT_FALSE(split_comment(field).record);
    EXPECT_EQ(split_comment(field).own, field);
  }
}

}  // namespace
}  // namespace ostlink::keys
