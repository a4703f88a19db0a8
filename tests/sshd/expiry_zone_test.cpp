// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/expiry_zone.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "../credential/in_zone.hpp"
#include "credential/expiry_time.hpp"

namespace ostlink::sshd {
namespace {

using test_zone::InZone;

// The plain form is never read early, but in summer a reader that takes it
// as standard time ends the key late: that, and only that, is said before
// the code.
TEST(LateExpiryWarning, OnlyWhenTheStandardTimeReadingEndsTheKeyLate) {
  const std::optional<std::string> old_sshd = "SSH-2.0-OpenSSH_8.4p1 Debian-5+deb11u3";
  const struct {
    const char* why;
    const char* zone;
    // Seconds since the epoch. 1815652800 is 12:00 UTC on 15 July 2027, written as 14:00 in summer
    // time at +2. Read as standard time at +1, that text means 13:00 UTC, 60 minutes late. In the
    // half-hour zone 1799978400 is 02:00 UTC, written as 13:00 at +11; read at +10:30 it means
    // 02:30 UTC.
    int64_t deadline;
    credential::ExpiryForm form;
    // The warning names the release when the identification gives one, and speaks of "an sshd that
    // reads the plain form" when there is none.
    std::optional<std::string> identification;
    std::string warning;  // empty: none
  } cases[] = {
      {"no daylight saving", "UTC0", 1815652800, credential::ExpiryForm::Plain, old_sshd, ""},
      {"northern winter", "CET-1CEST,M3.5.0,M10.5.0/3", 1800000000, credential::ExpiryForm::Plain, old_sshd, ""},
      {"northern summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1815652800, credential::ExpiryForm::Plain, old_sshd,
       "warning: OpenSSH 8.4 may read expiry-time=\"20270715140000\" as standard time, up to 60 minutes after "
       "this window ends (daylight saving time): should this window be killed, its pairing key would still log "
       "in until then\n"},
      {"half an hour of daylight saving, unknown server", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 1799978400,
       credential::ExpiryForm::Plain, std::nullopt,
       "warning: an sshd that reads the plain form may read expiry-time=\"20270115130000\" as standard time, up to "
       "30 minutes after this window ends (daylight saving time): should this window be killed, its pairing key "
       "would still log in until then\n"},
      {"the UTC form in summer", "CET-1CEST,M3.5.0,M10.5.0/3", 1815652800, credential::ExpiryForm::Utc,
       std::optional<std::string>("SSH-2.0-OpenSSH_9.6"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The zone has to be in place before the text is made, because the plain form is local time.
    // The object lives until the end of the iteration, so the warning is worked out in the same
    // zone.
    InZone zone(c.zone);
    const auto text = credential::sshd_expiry_time(c.deadline, c.form);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(late_expiry_warning(c.identification, *text, c.deadline), c.warning);
  }
}

}  // namespace
}  // namespace ostlink::sshd
