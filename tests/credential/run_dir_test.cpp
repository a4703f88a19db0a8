// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/run_dir.hpp"

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "credential/temporary_line.hpp"

namespace ostlink::credential {
namespace {

namespace fs = std::filesystem;

// Real directories: what is judged here is what the file system says.
class RunDirs : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::TempDir::create("/tmp", "olrun-");
    ASSERT_TRUE(dir.has_value());
    base_.emplace(std::move(*dir));
  }
  const fs::path& base() const { return base_->path(); }

  // A run directory the way a dead run leaves it: socket, lock file, mode
  // 0700, and nobody holding the lock.
  fs::path dead_run(const std::string& name) {
    const fs::path dir = base() / name;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    std::ofstream(dir / kRunLockName) << "";
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / kSocketName).string();
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    return dir / kSocketName;
  }

  std::optional<sys::TempDir> base_;
};

// A live run is told apart from every way a run can be over, and an expired
// line is expired whatever its run does.
TEST_F(RunDirs, TellsLiveRunsFromEndedOnes) {
  auto live = RunDir::create(base());
  ASSERT_TRUE(live.has_value()) << live.error().debug();
  EXPECT_EQ(fs::status(live->path()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(live->path().filename().string().starts_with(kRunDirPrefix));

  const fs::path link = base() / "ostlink-link";
  fs::create_directory_symlink(live->path(), link);
  const fs::path no_lock = dead_run("ostlink-nolock");
  fs::remove(no_lock.parent_path() / kRunLockName);
  const fs::path file_instead = base() / "ostlink-file";
  std::ofstream(file_instead) << "";

  const int64_t now = 2000000000;
  const struct {
    const char* why;
    fs::path socket;
    std::optional<int64_t> expiry;
    CredentialState state;
  } cases[] = {
      {"lock held", live->socket_path(), std::nullopt, CredentialState::Live},
      {"lock held, expiry in this very second", live->socket_path(), now, CredentialState::Live},
      {"lock held, expiry passed", live->socket_path(), now - 1, CredentialState::Expired},
      {"lock free", dead_run("ostlink-dead"), now + 60, CredentialState::Ended},
      {"no lock file", no_lock, now + 60, CredentialState::Ended},
      {"directory gone", base() / "ostlink-gone" / kSocketName, now + 60, CredentialState::Ended},
      {"a link to a live run's directory", link / kSocketName, now + 60, CredentialState::Ended},
      {"a file where the directory was", file_instead / kSocketName, now + 60, CredentialState::Ended},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(credential_state(TemporaryLine{c.expiry, c.socket}, now), c.state);
  }
}

// A run's lock file has its name only once it is locked, and the run's own
// removal leaves nothing, under either name.
TEST_F(RunDirs, LockIsHeldUnderItsNameAndRemovalLeavesNothing) {
  auto live = RunDir::create(base());
  ASSERT_TRUE(live.has_value());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(live->path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::string(kRunLockName)});
  const int fd = ::open((live->path() / kRunLockName).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  const fs::path dir = live->path();
  live->remove();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(dir.string() + std::string(kEndedSuffix)));
}

// Only a dead run's own directory goes, and only with what a run puts there.
TEST_F(RunDirs, RemovesOnlyProvablyOursAndDead) {
  auto live = RunDir::create(base());
  ASSERT_TRUE(live.has_value());
  EXPECT_FALSE(remove_ended_run_dir(live->socket_path()));
  EXPECT_TRUE(fs::exists(live->socket_path().parent_path() / kRunLockName));

  const auto dead = dead_run("ostlink-dead");
  EXPECT_TRUE(remove_ended_run_dir(dead));
  EXPECT_FALSE(fs::exists(dead.parent_path()));

  const auto open_mode = dead_run("ostlink-open");
  ::chmod(open_mode.parent_path().c_str(), 0755);
  const auto other_name = dead_run("other-dead");
  const auto extra = dead_run("ostlink-extra");
  std::ofstream(extra.parent_path() / "notes") << "not ours";
  const auto target = dead_run("ostlink-target");
  fs::create_directory_symlink(target.parent_path(), base() / "ostlink-alias");
  for (const auto& socket : {open_mode, other_name, base() / "ostlink-alias" / kSocketName}) {
    SCOPED_TRACE(socket.string());
    EXPECT_FALSE(remove_ended_run_dir(socket));
  }
  EXPECT_TRUE(fs::exists(open_mode));
  EXPECT_TRUE(fs::exists(other_name));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_FALSE(remove_ended_run_dir(extra));
  EXPECT_TRUE(fs::exists(extra.parent_path() / "notes"));
  EXPECT_FALSE(fs::exists(extra));  // its own entries go; the directory stays for the foreign one
}

// Directories no line in this file names any more go once their run is dead
// and its expiry has passed, so that no line in any file can still admit a
// key for that socket path; nothing else in the directory is touched. Those
// a run died while removing go whatever their expiry: nothing can reach
// them under the name a line holds.
TEST_F(RunDirs, RemovesExpiredDirectoriesOfDeadRuns) {
  const int64_t now = 2000000000;
  auto set_expiry = [](const fs::path& socket, int64_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (socket.parent_path() / kRunLockName).c_str(), times, 0), 0);
  };
  auto live = RunDir::create(base());
  ASSERT_TRUE(live.has_value());
  ASSERT_TRUE(live->set_expiry(now - 10));
  const auto expired = dead_run("ostlink-Exp001");
  set_expiry(expired, now - 1);
  const auto pending = dead_run("ostlink-Pend01");
  set_expiry(pending, now);
  // Killed after its lock was named, before its socket.
  const auto no_socket = dead_run("ostlink-NoSk01");
  set_expiry(no_socket, now - 10);
  fs::remove(no_socket);
  const auto other_name = dead_run("ostlink-Exp0012");
  set_expiry(other_name, now - 10);
  std::ofstream(base() / "ostlink-File01") << "";
  // Killed while removing its directory, before the expiry.
  const auto ended = dead_run("ostlink-End001.ended");
  set_expiry(ended, now + 60);
  const auto ended_no_lock = dead_run("ostlink-End002.ended");
  fs::remove(ended_no_lock.parent_path() / kRunLockName);
  // Being removed by its run right now.
  const auto ending = dead_run("ostlink-End003.ended");
  const int held = ::open((ending.parent_path() / kRunLockName).c_str(), O_RDWR);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const auto ended_foreign = dead_run("ostlink-End004.ended");
  std::ofstream(ended_foreign.parent_path() / "notes") << "not ours";

  EXPECT_EQ(remove_expired_run_dirs(base(), now), 4u);
  ::close(held);
  for (const auto& gone : {expired, no_socket, ended, ended_no_lock}) {
    EXPECT_FALSE(fs::exists(gone.parent_path())) << gone;
  }
  for (const auto& kept : {live->socket_path().parent_path(), pending.parent_path(), other_name.parent_path(),
                           base() / "ostlink-File01", ending.parent_path(), ended_foreign.parent_path() / "notes"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
}

// A run killed between making its directory and naming its lock file leaves
// the directory empty or with the unnamed lock file; once it is older than
// any start-up can take, the sweep removes it, under the same rules of what
// is ours. A young one may be a run starting right now.
TEST_F(RunDirs, RemovesDirectoriesOfRunsKilledBeforeTheirLock) {
  const int64_t now = ::time(nullptr);
  const int64_t old = now - 16 * 60, young = now - 60;
  const struct {
    const char* name;
    bool pending_lock;   // holds run.lock.new
    int64_t changed;     // the directory's modification time
    mode_t mode;
    bool foreign_entry;  // holds a file no run makes
    bool gone;
  } cases[] = {
      {"ostlink-Pnd001", true, old, 0700, false, true},
      {"ostlink-Empty1", false, old, 0700, false, true},
      {"ostlink-Pnd002", true, young, 0700, false, false},
      {"ostlink-Empty2", false, young, 0700, false, false},
      {"ostlink-Mode01", true, old, 0755, false, false},
      {"ostlink-Other1", false, old, 0700, true, false},
      {"olother-Empty3", false, old, 0700, false, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = base() / c.name;
    ASSERT_TRUE(fs::create_directory(dir));
    if (c.pending_lock) std::ofstream(dir / "run.lock.new") << "";
    if (c.foreign_entry) std::ofstream(dir / "notes") << "";
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    const struct timespec times[2] = {{c.changed, 0}, {c.changed, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
  }
  EXPECT_EQ(remove_expired_run_dirs(base(), now), 2u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(base() / c.name), !c.gone) << c.name;
}

}  // namespace
}  // namespace ostlink::credential
