// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A removal whose file another program changes between its read and its
// rename: no byte of theirs may be undone. The change is made again from a
// fresh read, or, when the file keeps changing, refused with the file as they
// left it. And a program that puts a removed key back right after is told of.
#include "store/authorized_keys.hpp"
#include "sys/temp_dir.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kX = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX x";
constexpr std::string_view kK = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ k";
constexpr std::string_view kKFingerprint = "SHA256:EQue86KLTIVHkoTwPwA+JWHhllVx4f/dZGftrDa1KHM";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void pwrite_at(const fs::path& path, off_t offset, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void append_to(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Runs `meanwhile` while the removal holds what it read and has not renamed
// yet, for the first `times` reads.
class EditWhileRemoving final : public RemovalGuard {
 public:
  EditWhileRemoving(std::function<void()> meanwhile, int times) : meanwhile_(std::move(meanwhile)), times_(times) {}
  void keep(std::string_view) override {}
  void restart() override { ++reads_; }
  Result<void> verdict() override {
    if (reads_ <= times_) meanwhile_();
    return {};
  }
  int reads() const { return reads_; }
  // The edit is made from within the removal: held against writers, the
  // file would keep it waiting on itself.
  bool may_wait() const override { return true; }

 private:
  std::function<void()> meanwhile_;
  int times_;
  int reads_ = 0;
};

class ChangedMeanwhile : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::TempDir::create(fs::temp_directory_path(), "ostlink-meanwhile-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    path_ = dir_->path() / "authorized_keys";
  }

  std::optional<sys::TempDir> dir_;
  fs::path path_;
};

// X first, K in the middle, lines enough that the file spans several pages.
std::string sample_file() {
  std::string text = std::string(kX) + "\n";
  for (int i = 0; i < 40; ++i) text += "# filler line " + std::string(100, 'a' + i % 26) + "\n";
  text += std::string(kK) + "\n";
  for (int i = 0; i < 40; ++i) text += "# more " + std::string(100, 'z' - i % 26) + "\n";
  return text + "last line\n";
}

TEST_F(ChangedMeanwhile, AnotherProgramsEditIsNeverUndone) {
  const std::string before = sample_file();
  const std::string without_k = [&] {
    std::string t = before;
    return t.erase(t.find(kK), kK.size() + 1);
  }();
  const auto at = [&](std::string_view what) { return static_cast<off_t>(before.find(what)); };
  const auto replaced_at = [](std::string text, size_t offset, std::string_view bytes) {
    return text.replace(offset, bytes.size(), bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> edit;
    // What the edit makes of the file and of the file without K.
    std::function<std::string(const std::string&)> after;
  };
  const Case cases[] = {
      {"X disabled at offset 0", [](const fs::path& p) { pwrite_at(p, 0, "#"); },
       [&](const std::string& t) { return replaced_at(t, 0, "#"); }},
      {"an edit in the middle", [&](const fs::path& p) { pwrite_at(p, at("# more"), "#MORE"); },
       [&](const std::string& t) { return replaced_at(t, t.find("# more"), "#MORE"); }},
      {"an edit in the last 4 KiB", [&](const fs::path& p) { pwrite_at(p, at("last line"), "LAST"); },
       [&](const std::string& t) { return replaced_at(t, t.find("last line"), "LAST"); }},
      {"an edit plus an append",
       [](const fs::path& p) {
         pwrite_at(p, 0, "#");
         append_to(p, "N\n");
       },
       [&](const std::string& t) { return replaced_at(t, 0, "#") + "N\n"; }},
      {"cut and rewritten shorter",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "#" << kX.substr(1) << "\n" << kK << "\n"; },
       [](const std::string& t) {
         return t.find(kK) == std::string::npos ? "#" + std::string(kX.substr(1)) + "\n"
                                                : "#" + std::string(kX.substr(1)) + "\n" + std::string(kK) + "\n";
       }},
      {"rewritten longer in place",
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "#" << before.substr(1) << "O\n"; },
       [&](const std::string& t) { return replaced_at(t, 0, "#") + "O\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string k_identity = std::string(kK.substr(0, kK.rfind(' ')));
    // Changed once: made again from a fresh read, with the edit kept.
    {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << before;
      EditWhileRemoving guard([&] { c.edit(path_); }, 1);
      auto removed = remove_key_lines(path_, std::span(&k_identity, 1), &guard);
      ASSERT_TRUE(removed) << removed.error().text();
      EXPECT_EQ(*removed, 1u);
      EXPECT_EQ(guard.reads(), 2);
      EXPECT_EQ(read_file(path_), c.after(without_k));
    }
    // Changed at every read: refused, the file as the other program left it.
    {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << before;
      std::string left;
      int round = 0;
      // Each time another state, the one before had been read.
      EditWhileRemoving guard(
          [&] {
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << before;
            c.edit(path_);
            pwrite_at(path_, 1, ++round % 2 ? "S" : "s");
            left = read_file(path_);
          },
          100);
      auto removed = remove_key_lines(path_, std::span(&k_identity, 1), &guard);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().text(), "another program changed " + path_.string() + " meanwhile");
      EXPECT_EQ(read_file(path_), left);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_->path()), {}), 2);  // the file and the lock
    }
  }
}

// An editor that had the file open writes its change just after the rename,
// into the old file: the change is made again from the old file as it was
// left, so the edit stands, and nothing needs telling.
TEST_F(ChangedMeanwhile, AnEditIntoTheOldFileAfterTheRenameIsKept) {
  const std::string before = sample_file();
  std::ofstream(path_, std::ios::binary) << before;
  const std::string k_identity = std::string(kK.substr(0, kK.rfind(' ')));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  const int editor = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(editor, 0);
  std::thread edit([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    struct stat now;
    while (::stat(path_.c_str(), &now) == 0 && now.st_ino == st.st_ino && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50us);
    }
    EXPECT_EQ(::pwrite(editor, "#", 1, 0), 1);
    ::close(editor);
  });
  testing::internal::CaptureStderr();
  auto removed = remove_key_lines(path_, std::span(&k_identity, 1));
  const std::string warned = testing::internal::GetCapturedStderr();
  edit.join();
  ASSERT_TRUE(removed) << removed.error().text();
  std::string expected = "#" + before.substr(1);
  expected.erase(expected.find(kK), kK.size() + 1);
  EXPECT_EQ(read_file(path_), expected);
  EXPECT_EQ(warned, "");
}

// A tool that read the file before the removal writes its old copy back
// right after it (configuration management, ssh-import-id -r): the key is
// back, and the person is told by its fingerprint.
TEST_F(ChangedMeanwhile, TellsWhenAnOlderCopyBringsTheKeyBack) {
  const std::string before = std::string(kX) + "\n" + std::string(kK) + "\n";
  std::ofstream(path_, std::ios::binary) << before;
  const std::string k_identity = std::string(kK.substr(0, kK.rfind(' ')));
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // Holding the old file open keeps the removal watching it, so the copy
  // lands while it does.
  const int writer = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  std::thread tool([&] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    struct stat now;
    while (::stat(path_.c_str(), &now) == 0 && now.st_ino == st.st_ino && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50us);
    }
    std::ofstream(path_.string() + ".tool", std::ios::binary) << before;
    fs::rename(path_.string() + ".tool", path_);
    ::close(writer);
  });
  testing::internal::CaptureStderr();
  auto removed = remove_key_lines(path_, std::span(&k_identity, 1));
  const std::string warned = testing::internal::GetCapturedStderr();
  tool.join();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(warned, "warning: another program rewrote " + path_.string() + " from an older copy: " +
                        std::string(kKFingerprint) + " is back; run ostlink remove again when it is done\n");
}

}  // namespace
}  // namespace ostlink
