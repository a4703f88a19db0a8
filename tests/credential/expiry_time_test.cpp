// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/expiry_time.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "in_zone.hpp"

namespace ostlink::credential {
namespace {

using test_zone::InZone;

constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kLosAngeles = "PST8PDT,M3.2.0,M11.1.0";
constexpr const char* kLordHowe = "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0";  // half an hour of daylight saving

// The plain form is read by an unpatched sshd as standard time (tm_isdst 0)
// and by a patched one as mktime decides; neither may end the key before the
// window, so in summer the text is the wall clock and the first reading is
// `late` seconds after the deadline.
TEST(SshdExpiryTime, PlainFormIsNeverReadBeforeTheDeadline) {
  const struct {
    const char* why;
    const char* zone;
    int64_t deadline;
    const char* text;
    int64_t late;
  } cases[] = {
      {"UTC", "UTC0", 1800000000, "20270115080000", 0},  // 08:00 UTC
      {"southern summer: wall clock 13:00, standard 12:00", kSydney, 1799978400, "20270115130000", 3600},
      {"southern winter: no daylight saving", kSydney, 1815616800, "20270715120000", 0},
      {"northern summer: wall clock 14:00, standard 13:00", kBerlin, 1815652800, "20270715140000", 3600},
      {"half an hour of daylight saving", kLordHowe, 1799978400, "20270115130000", 1800},
      {"first 02:30 of the repeated hour", kSydney, 1806766200, "20270404023000", 3600},
      {"inside the skipped hour of the spring change", kSydney, 1822494600, "20271003033000", 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    InZone zone(c.zone);
    const auto text = sshd_expiry_time(c.deadline, ExpiryForm::Plain);
    ASSERT_TRUE(text.has_value()) << text.error().debug();
    EXPECT_EQ(*text, c.text);
    EXPECT_EQ(read_sshd_expiry_time(*text), c.deadline + c.late);
  }
}

// Every few hours over a year, changes of offset included: the earliest
// reading is never before the deadline, the latest at most one hour after.
TEST(SshdExpiryTime, PlainFormHoldsAcrossAYearInZonesWithDaylightSaving) {
  for (const char* name : {kSydney, kBerlin, kLosAngeles, kLordHowe}) {
    SCOPED_TRACE(name);
    InZone zone(name);
    for (int64_t deadline = 1798761600; deadline < 1798761600 + 366 * 86400; deadline += 7 * 3600 + 1234) {
      const auto text = sshd_expiry_time(deadline, ExpiryForm::Plain);
      ASSERT_TRUE(text.has_value()) << deadline;
      std::tm fields{};
      ASSERT_NE(::strptime(text->c_str(), "%Y%m%d%H%M%S", &fields), nullptr);
      for (int isdst : {0, -1}) {
        std::tm copy = fields;
        copy.tm_isdst = isdst;
        const int64_t read = std::mktime(&copy);
        EXPECT_GE(read, deadline) << *text << " isdst " << isdst;
        EXPECT_LE(read, deadline + 3600) << *text << " isdst " << isdst;
      }
    }
  }
}

// The probe for sshd's zone: a text every reading puts at the limit or
// before, and the latest such text, so that an sshd which admits it reads
// the plain form later than this zone does. Across a year, changes of
// offset included.
TEST(PlainExpiryTimeBefore, IsTheLatestTextNoReadingPutsAfterTheLimit) {
  for (const char* name : {"UTC0", kSydney, kBerlin, kLosAngeles, kLordHowe}) {
    SCOPED_TRACE(name);
    InZone zone(name);
    for (int64_t limit = 1798761600; limit < 1798761600 + 366 * 86400; limit += 7 * 3600 + 1234) {
      const auto text = plain_expiry_time_before(limit);
      ASSERT_TRUE(text.has_value()) << limit;
      const auto latest = read_sshd_expiry_time(*text);
      ASSERT_TRUE(latest.has_value()) << *text;
      EXPECT_LE(*latest, limit) << *text;
      EXPECT_GE(*latest, limit - 3600) << *text;
      std::tm fields{};
      ASSERT_NE(::strptime(text->c_str(), "%Y%m%d%H%M%S", &fields), nullptr);
      const std::time_t next = ::timegm(&fields) + 1;
      std::tm next_fields{};
      ::gmtime_r(&next, &next_fields);
      char next_text[16];
      std::strftime(next_text, sizeof next_text, "%Y%m%d%H%M%S", &next_fields);
      EXPECT_GT(read_sshd_expiry_time(next_text).value_or(limit + 1), limit) << *text;
    }
  }
}

// The UTC form names the deadline itself, whatever zone the writer is in.
TEST(SshdExpiryTime, UtcFormIgnoresTheZone) {
  for (const char* name : {"UTC0", "JST-9", kLosAngeles, kSydney}) {
    SCOPED_TRACE(name);
    InZone zone(name);
    const auto text = sshd_expiry_time(1800000000, ExpiryForm::Utc);
    ASSERT_TRUE(text.has_value()) << text.error().debug();
    EXPECT_EQ(*text, "20270115080000Z");
    EXPECT_EQ(read_sshd_expiry_time(*text), 1800000000);
  }
}

// OpenSSH reads a "Z" from 9.1 on; any other server gets the plain form.
TEST(ExpiryFormFor, OnlyOpenSsh91AndLaterGetUtc) {
  const struct {
    std::optional<std::string_view> identification;
    ExpiryForm form;
  } cases[] = {
      {"SSH-2.0-OpenSSH_7.4", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_8.0", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_8.9p1 Ubuntu-3ubuntu0.10", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_9.0", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_9.1", ExpiryForm::Utc},
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", ExpiryForm::Utc},
      {"SSH-2.0-OpenSSH_9.10", ExpiryForm::Utc},
      {"SSH-2.0-OpenSSH_10.0", ExpiryForm::Utc},
      {"SSH-2.0-OpenSSH_10.2p1", ExpiryForm::Utc},
      {"SSH-1.99-OpenSSH_9.3", ExpiryForm::Utc},
      {"SSH-2.0-OpenSSH_9.2p1\r\n", ExpiryForm::Utc},
      {"SSH-2.0-dropbear_2022.83", ExpiryForm::Plain},
      {"SSH-2.0-libssh_0.10.6", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_for_Windows_9.5", ExpiryForm::Plain},
      {"SSH-2.0-Debian OpenSSH_9.2", ExpiryForm::Plain},  // a comment is no version
      {"SSH-1.5-OpenSSH_9.2", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_9", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_9.", ExpiryForm::Plain},
      {"SSH-2.0-OpenSSH_99999.1", ExpiryForm::Plain},
      {"\x16\x03\x01garbage", ExpiryForm::Plain},
      {"", ExpiryForm::Plain},
      {std::nullopt, ExpiryForm::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.identification.value_or("(none)")));
    EXPECT_EQ(expiry_form_for(c.identification), c.form);
  }
}

// Only the forms serve writes are read back; anything else in a line of ours
// means the line was changed and cannot be judged by its time.
TEST(ReadSshdExpiryTime, ReadsOnlyTheFormsServeWrites) {
  InZone zone("UTC0");
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"minutes only", "202701150800"},
      {"one digit too many", "202701150800000"},
      {"month 13", "20271315080000"},
      {"hour 24", "20270115240000"},
      {"a letter", "2027011508000x"},
      {"minutes only with Z", "202701150800Z"},
      {"Z twice", "20270115080000ZZ"},
      {"another zone", "20270115080000J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read_sshd_expiry_time(c.text), std::nullopt);
  }
  EXPECT_EQ(read_sshd_expiry_time("20270115080000Z"), 1800000000);
  EXPECT_EQ(read_sshd_expiry_time("20270115080000utc"), 1800000000);
}

}  // namespace
}  // namespace ostlink::credential
