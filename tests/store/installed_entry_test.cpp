// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A window's line taken out when a rewrite has no room (a full disk, a file
// size limit): cut off the file's end, which needs none, but only while it is
// the last line and nothing after it is anybody else's.
#include "store/authorized_keys.hpp"
#include "sys/temp_dir.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEntry =
    "restrict ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX ostlink-temporary";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(InstalledEntry, AFullDiskCutsOnlyALastLineOfOurOwn) {
  auto dir = sys::TempDir::create(fs::temp_directory_path(), "ostlink-entry-");
  ASSERT_TRUE(dir.has_value());
  const fs::path path = dir->path() / "authorized_keys";
  std::string comments;
  for (int i = 0; comments.size() < (size_t{600} << 10); ++i) comments += "# comment " + std::to_string(i) + "\n";
  const std::string line = std::string(kEntry) + "\n";
  const struct {
    const char* why;
    std::string file;
    bool removed;
    std::string left;
  } cases[] = {
      {"the last line", comments + line, true, comments},
      {"another program's line after it", comments + line + "# theirs\n", false, comments + line + "# theirs\n"},
      {"the key on another line too", line + comments + line, false, line + comments + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.file;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // No room for a copy: past the limit, write() fails with EFBIG.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{size_t{300} << 10, size_t{300} << 10};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      InstalledEntry entry(path, std::string(kEntry));
      const bool removed = entry.remove().has_value();  // _exit: no second try on release
      ::_exit(removed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.removed ? 0 : 1);
    EXPECT_EQ(read_file(path), c.left);
  }
}

}  // namespace
}  // namespace ostlink
