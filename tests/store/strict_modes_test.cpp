// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/strict_modes.hpp"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sys/temp_dir.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

// A home inside the system's temporary directory: everything above it (/tmp
// is world-writable) must not count, since sshd stops at the home directory.
struct Home {
  sys::TempDir dir = *sys::TempDir::create(fs::temp_directory_path(), "ostlink-home-");
  fs::path home = dir.path() / "my home";
  fs::path ssh = home / ".ssh";
  fs::path keys = ssh / "authorized_keys";
  Home() {
    fs::create_directories(ssh);
    fs::permissions(home, fs::perms::owner_all);
    fs::permissions(ssh, fs::perms::owner_all);
  }
  StrictModesCheck check(fs::path file) const { return {std::move(file), home, ::geteuid(), "me"}; }
};

// The walk judges the file and each directory up to home, no further, and
// says the fix in a form that can be pasted into a shell.
TEST(StrictModes, JudgesTheChainUpToHome) {
  Home h;
  auto sound = strict_modes_problem(h.check(h.keys));
  ASSERT_TRUE(sound.has_value()) << sound.error().text();
  EXPECT_FALSE(sound->has_value());

  auto missing_dir = strict_modes_problem(h.check(h.home / ".ssh2" / "authorized_keys"));
  ASSERT_TRUE(missing_dir.has_value());
  EXPECT_FALSE(missing_dir->has_value());  // it would be created 0700

  ::chmod(h.home.c_str(), 0770);
  auto loose = strict_modes_problem(h.check(h.keys));
  ASSERT_TRUE(loose.has_value() && loose->has_value());
  EXPECT_EQ((*loose)->text, h.home.string() + " is writable by group or others");
  EXPECT_EQ((*loose)->fix, "chmod go-w '" + h.home.string() + "'");
  EXPECT_TRUE((*loose)->under_home);
}

// Outside home the walk goes up to "/", as sshd's does, and the finding is
// marked as not under home (the caller then only warns).
TEST(StrictModes, OutsideHomeGoesUpToTheRoot) {
  Home h;
  const fs::path outside = h.dir.path() / "elsewhere";
  fs::create_directory(outside);
  ::chmod(outside.c_str(), 0777);
  auto problem = strict_modes_problem({outside / "authorized_keys", h.home, ::geteuid(), "me"});
  ASSERT_TRUE(problem.has_value() && problem->has_value());
  EXPECT_EQ((*problem)->text, outside.string() + " is writable by group or others");
  EXPECT_FALSE((*problem)->under_home);
}

// No advice may break the system for others: below a directory that is
// world-writable with the sticky bit (/tmp, /var/tmp) the message says to
// move the file instead of a chmod or chown of the shared directory.
TEST(StrictModes, NeverAdvisesChangingASharedDirectory) {
  Home h;
  const struct {
    const char* why;
    mode_t mode;
    bool foreign;  // owned by another user (needs root)
    bool safe_fix;
  } cases[] = {
      {"world-writable, sticky", 01777, false, false},
      {"world-writable, sticky, another owner", 01777, true, false},
      {"world-writable, not sticky", 0777, false, true},
      {"sticky, group-writable only", 01770, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.foreign && ::geteuid() != 0) continue;
    const fs::path shared = h.dir.path() / fmt::format("shared-{:o}-{}", c.mode, c.foreign);
    fs::create_directory(shared);
    ::chmod(shared.c_str(), c.mode);
    if (c.foreign) {
      ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    }
    fs::create_directory(shared / "mine");
    ::chmod((shared / "mine").c_str(), 0700);
    auto problem = strict_modes_problem({shared / "mine" / "authorized_keys", h.home, ::geteuid(), "me"});
    ASSERT_TRUE(problem.has_value() && problem->has_value());
    if (c.safe_fix) {
      EXPECT_EQ((*problem)->fix, "chmod go-w " + shared.string());
      EXPECT_EQ((*problem)->advice, "fix it with \"chmod go-w " + shared.string() + "\"");
    } else {
      EXPECT_EQ((*problem)->fix, "");
      EXPECT_EQ((*problem)->advice, "authorized_keys must not lie below " + shared.string());
    }
  }
}

}  // namespace
}  // namespace ostlink
