// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// What `list` says of each key's last use and what `remove --unused-for`
// takes, from what the log showed.
#include "commands/last_used.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

constexpr uint64_t kNow = 1799024400;  // 2027-01-04T01:00:00Z
constexpr int64_t kDay = 86400;

// Keys as ssh-keygen made them; the fingerprints are theirs.
const std::string kPhone = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
const std::string kTablet = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ";
const std::string kOld = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIIkqeTGvaTyfqtXO9paWzBqExxqGo5MPWCdXaW2AvNSJ";

KeyRow row_of(const std::string& line) { return *read_key_row(1, line, kNow); }

std::string enrolled(const std::string& key, std::string_view date, std::string_view name) {
  return key + " c ostlink:v1,date=" + std::string(date) + ",name=" + std::string(name);
}

sshlog::LogFindings read_log(std::optional<int64_t> from, std::map<std::string, sshlog::LastLogin> logins = {},
                             bool cut = false) {
  sshlog::LogFindings f;
  f.state = sshlog::LogFindings::State::Read;
  f.sources = {{"journal", true, from}};
  f.covered_from = from;
  f.logins = std::move(logins);
  f.cut_short = cut;
  f.budget = std::chrono::seconds(2);
  return f;
}

// "never" only where the log reaches back to the enrolment; else how far it
// reaches, and why no further.
TEST(LastUsed, SaysWhatTheLogShowsOfEachKey) {
  const auto phone = row_of(enrolled(kPhone, "2026-12-01T10:00:00Z", "Phone"));
  const auto tablet = row_of(enrolled(kTablet, "2026-12-01T10:00:00Z", "Tablet"));
  const auto laptop = row_of(kOld + " me@laptop");  // no enrolment date
  const sshlog::LastLogin used{static_cast<int64_t>(kNow) - 3 * kDay - 60, "203.0.113.7", 50122, {}, 0};
  const int64_t nov2 = 1793577600;  // 2026-11-02
  const int64_t dec20 = 1797724800;  // 2026-12-20
  const struct {
    const char* why;
    sshlog::LogFindings findings;
    const KeyRow& row;
    std::string expected;
  } cases[] = {
      {"used", read_log(nov2, {{phone.fingerprint, used}}), phone, "      last used: 3 days ago from 203.0.113.7\n"},
      {"the log covers the whole enrolled life", read_log(nov2), tablet, "      last used: never\n"},
      {"the log starts after the enrolment", read_log(dec20), tablet,
       "      last used: not since 2026-12-20 (log start)\n"},
      {"read only so far", read_log(dec20, {}, true), tablet, "      last used: not since 2026-12-20 (as far as read)\n"},
      {"a key without a record is never 'never'", read_log(nov2), laptop,
       "      last used: not since 2026-11-02 (log start)\n"},
      {"a log without entries", read_log(std::nullopt), tablet,
       "      last used: not in the log, which holds no entries\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(LastUsed(c.findings, kNow).row_note(c.row, 6), c.expected);
  }
}

// A log that cannot be read is said once for the table, and so is one cut short.
TEST(LastUsed, SaysOnceWhyTheLogTellsNothing) {
  sshlog::LogFindings refused;
  refused.state = sshlog::LogFindings::State::NotReadable;
  const LastUsed unreadable(refused, kNow);
  EXPECT_EQ(unreadable.table_note(),
            "last used: unknown: the system log is not readable (run as root or join the adm or systemd-journal "
            "group)\n");
  EXPECT_EQ(unreadable.row_note(row_of(kPhone + " x"), 6), "");
  EXPECT_EQ(LastUsed(read_log(1797724800, {}, true), kNow).table_note(),
            "last used: the journal was read back to 2026-12-20 00:00 UTC only: the 2 s allowed ran out "
            "(--log-timeout)\n");
  EXPECT_EQ(LastUsed(read_log(1797724800), kNow).table_note(), "");  // every key found before its start
  auto whole = read_log(1797724800);
  whole.reached_start = true;
  EXPECT_EQ(LastUsed(whole, kNow).table_note(), "last used: from the journal, which begins 2026-12-20 00:00 UTC\n");
}

// The device keys unused for the span go; a key used within it, one too
// young, a key by hand and one whose use the log cannot tell stay.
TEST(LastUsed, ChoosesTheDeviceKeysUnusedForTheSpan) {
  const std::string file = enrolled(kPhone, "2026-10-01T10:00:00Z", "Phone") + "\n" +
                           enrolled(kTablet, "2026-10-01T10:00:00Z", "Tablet") + "\n" +
                           enrolled(kOld, "2026-12-30T10:00:00Z", "New") + "\n" + kOld + " by hand\n";
  const auto rows = read_key_rows(file, kNow);
  const RowScan scan = [&](const std::function<bool(const KeyRow&)>& visit) -> Result<void> {
    for (const auto& r : rows) {
      if (!visit(r)) break;
    }
    return {};
  };
  const auto phone = rows[0].fingerprint;
  const auto tablet = rows[1].fingerprint;
  const int64_t nov1 = 1793491200;  // 2026-11-01
  const struct {
    const char* why;
    sshlog::LogFindings findings;
    uint64_t duration;
    std::vector<std::string> chosen;
    std::string notes;
  } cases[] = {
      {"used within the span", read_log(nov1, {{phone, {static_cast<int64_t>(kNow) - 2 * kDay, "a", 1, {}, 0}}}),
       30 * kDay, {tablet}, ""},
      {"used before the span", read_log(nov1, {{phone, {static_cast<int64_t>(kNow) - 40 * kDay, "a", 1, {}, 0}}}),
       30 * kDay, {phone, tablet}, ""},
      {"the log does not go back so far", read_log(nov1), 90 * kDay, {},
       "Skipped 2 device keys whose use cannot be told: the log goes back only to 2026-11-01 00:00 UTC, not 90 "
       "days.\n"},
      {"an unreadable log tells nothing", [] {
         sshlog::LogFindings f;
         f.state = sshlog::LogFindings::State::NotReadable;
         return f;
       }(),
       30 * kDay, {},
       "Skipped 2 device keys whose use cannot be told: the system log is not readable (run as root or join the "
       "adm or systemd-journal group).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const LastUsed used(c.findings, kNow);
    const auto got = unused_keys(scan, used, c.duration, kNow);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->chosen.fingerprints, c.chosen);
    EXPECT_EQ(got->notes, c.notes);
  }
}

}  // namespace
}  // namespace ostlink
