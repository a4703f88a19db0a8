// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A text log with its rotated files on disk, read as `list --log-source`
// reads it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <zlib.h>

#include <gtest/gtest.h>

#include "sshlog/last_logins.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink::sshlog {
namespace {

namespace fs = std::filesystem;

const std::string kA = "SHA256:aaaa";
const std::string kB = "SHA256:bbbb";
const std::string kC = "SHA256:cccc";
constexpr int64_t kNow = 1799024400;  // 2027-01-04T01:00:00Z

std::string login(std::string_view stamp, std::string_view host, std::string_view address, const std::string& fp,
                  int pid = 100) {
  return std::string(stamp) + " " + std::string(host) + " sshd[" + std::to_string(pid) +
         "]: Accepted publickey for alice from " + std::string(address) + " port 50122 ssh2: ED25519 " + fp + "\n";
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

void write_gzip(const fs::path& path, const std::string& text) {
  gzFile gz = gzopen(path.c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, text.data(), static_cast<unsigned>(text.size())), static_cast<int>(text.size()));
  gzclose(gz);
}

struct Dir {
  sys::TempDir dir = std::move(*sys::TempDir::create(fs::temp_directory_path(), "ostlink-sshlog-"));
  fs::path operator/(const char* name) const { return dir.path() / name; }
};

LogSearch search_of(const fs::path& source, std::chrono::milliseconds budget = std::chrono::seconds(10)) {
  LogSearch s;
  s.account = "alice";
  s.fingerprints = {kA, kB, kC};
  s.source = source;
  s.budget = budget;
  s.host = "vm";
  return s;
}

// The newest login wins across the log and its rotated files, a gzip file
// included; another host's lines are not this host's logins; the log is
// read back to the first line of its oldest file.
TEST(TextLog, ReadsTheLogAndItsRotatedFilesNewestFirst) {
  Dir d;
  write(d / "auth.log", login("2027-01-03T10:00:00.000000+00:00", "vm", "198.51.100.2", kA) +
                            login("2027-01-03T11:00:00+00:00", "relay", "192.0.2.66", kC));
  write(d / "auth.log.1", login("2027-01-01T10:00:00Z", "vm", "203.0.113.7", kA));
  write_gzip(d / "auth.log.2.gz",
             "2026-12-15T08:00:00Z vm CRON[1]: session opened\n"
             "2026-12-20T10:00:00Z vm sshd[7]: Accepted key ED25519 " + kB + " found at /h/.ssh/authorized_keys:2\n" +
                 login("2026-12-20T10:00:01Z", "vm.example.org", "192.0.2.1", kB, 7));
  write_gzip(d / "auth.log.4.gz", login("2026-11-01T10:00:00Z", "vm", "192.0.2.9", kC));  // past a gap
  auto found = find_last_logins(search_of(d / "auth.log"), kNow);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->state, LogFindings::State::Read);
  EXPECT_FALSE(found->cut_short);
  ASSERT_EQ(found->logins.size(), 2u);
  EXPECT_EQ(found->logins.at(kA).address, "198.51.100.2");
  EXPECT_EQ(found->logins.at(kA).time, 1798970400);
  EXPECT_EQ(found->logins.at(kB).address, "192.0.2.1");
  EXPECT_EQ(found->logins.at(kB).file, "/h/.ssh/authorized_keys");
  EXPECT_EQ(found->logins.at(kB).line, 2u);
  EXPECT_EQ(found->covered_from, 1797321600);  // 2026-12-15T08:00:00Z

  // A rotated file named itself is read as gzip, alone.
  auto packed = find_last_logins(search_of(d / "auth.log.2.gz"), kNow);
  ASSERT_TRUE(packed) << packed.error().text();
  ASSERT_EQ(packed->logins.size(), 1u);
  EXPECT_EQ(packed->logins.at(kB).address, "192.0.2.1");
}

// A classic stamp in a file last written on 4 January: "Dec 31" is 2026's.
TEST(TextLog, DatesAClassicStampByTheFile) {
  Dir d;
  write(d / "auth.log", login("Dec 31 23:00:00", "vm", "203.0.113.7", kA) + login("Jan  3 09:00:00", "vm", "203.0.113.8", kB));
  fs::last_write_time(d / "auth.log", std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(kNow))));
  const char* tz = std::getenv("TZ");
  const std::string saved = tz ? tz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  auto found = find_last_logins(search_of(d / "auth.log"), kNow);
  tz ? ::setenv("TZ", saved.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->logins.at(kA).time, 1798758000);  // 2026-12-31T23:00:00Z
  EXPECT_EQ(found->logins.at(kB).time, 1798966800);  // 2027-01-03T09:00:00Z
}

// When the time allowed runs out, the search says so and how far it got.
TEST(TextLog, SaysHowFarItGotWhenCutShort) {
  Dir d;
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "2026-12-01T00:00:00Z vm CRON[1]: noise\n";
  text += "2027-01-03T00:00:00Z vm CRON[1]: newest\n";
  write(d / "auth.log", text);
  auto found = find_last_logins(search_of(d / "auth.log", std::chrono::milliseconds(0)), kNow);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->cut_short);
  EXPECT_EQ(found->covered_from, 1796083200);  // 2026-12-01: some lines back, not the start
  EXPECT_TRUE(found->logins.empty());
}

TEST(TextLog, RefusesASourceThatCannotBeRead) {
  Dir d;
  auto found = find_last_logins(search_of(d / "missing.log"), kNow);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(),
            "cannot read " + (d / "missing.log").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostlink::sshlog
