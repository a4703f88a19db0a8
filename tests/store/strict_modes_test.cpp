#include "store/strict_modes.hpp"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace ostlink
