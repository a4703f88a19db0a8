// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/atomic_file.hpp"
#include "sys/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostlink::sys {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-atomic-");
    ASSERT_TRUE(dir.has_value());
    temp_.emplace(std::move(*dir));
    dir_ = temp_->path();
  }

  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  std::optional<TempDir> temp_;
  fs::path dir_;
};

// Temporary names must look the way the directory's owner expects: ".tmp" and
// six letters or digits, different each time.
TEST_F(ReplaceFile, RandomNamesHaveTheExpectedShape) {
  const auto a = random_temp_name().value();
  const auto b = random_temp_name().value();
  EXPECT_NE(a, b);
  for (const auto& name : {a, b}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), 10u);
    EXPECT_TRUE(name.starts_with(".tmp"));
    EXPECT_TRUE(std::ranges::all_of(name.substr(4), [](unsigned char c) { return std::isalnum(c); }));
  }
}

// A name that is always taken must end the attempt with a clear error instead
// of looping, and must not touch the file that holds the name.
TEST_F(ReplaceFile, GivesUpWhenNamesKeepColliding) {
  std::ofstream(dir_ / ".tmpTAKEN1") << "someone else's";
  const TempNameSource always_taken = [] { return std::expected<std::string, IoError>(".tmpTAKEN1"); };
  auto r = replace_file(dir_ / "target", "new", 0600, always_taken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too many temporary files exist");
  EXPECT_EQ(entries(), 1u);
}

// When the rename fails the temporary twin is removed and the old file stays.
TEST_F(ReplaceFile, FailedRenameLeavesNoTemporaryFile) {
  fs::create_directories(dir_ / "target" / "occupied");
  auto r = replace_file(dir_ / "target", "new", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, 0);
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "occupied"));
}

// The replacement carries the requested mode, not the 0600 it was created with.
TEST_F(ReplaceFile, ReplacesContentAndMode) {
  std::ofstream(dir_ / "target") << "old";
  ASSERT_TRUE(replace_file(dir_ / "target", "new\r\n", 0644));
  std::ifstream in(dir_ / "target", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new\r\n");
  EXPECT_EQ(fs::status(dir_ / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(entries(), 1u);
}

// A rewrite is built from pieces in order: ranges copied from another file
// (without moving its position), writes smaller and larger than the buffer.
// The target changes only at commit; a rewrite dropped before it, or one
// copying past the end of its source, leaves no twin behind.
TEST_F(ReplaceFile, RewriteJoinsPiecesAndCommitsOnlyWhenAsked) {
  std::string source;
  for (int i = 0; source.size() < (size_t{600} << 10); ++i) source += "line " + std::to_string(i) + "\n";
  std::ofstream(dir_ / "source", std::ios::binary) << source;
  std::ofstream(dir_ / "target") << "old";
  auto fd = open((dir_ / "source").string(), O_RDONLY);
  ASSERT_TRUE(fd);
  auto read_target = [&] {
    std::ifstream in(dir_ / "target", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  {
    auto dropped = Rewrite::begin(dir_ / "target", 0600);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write("never seen"));
    EXPECT_EQ(entries(), 3u);  // source, target and the twin
  }
  EXPECT_EQ(entries(), 2u);
  EXPECT_EQ(read_target(), "old");

  {
    auto short_source = Rewrite::begin(dir_ / "target", 0600);
    ASSERT_TRUE(short_source);
    const auto copied = short_source->copy(fd->get(), source.size() - 10, 11);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().text(), "the file ended while being copied");
  }
  EXPECT_EQ(entries(), 2u);

  auto rewrite = Rewrite::begin(dir_ / "target", 0640);
  ASSERT_TRUE(rewrite);
  const std::string large(size_t{300} << 10, 'L');
  ASSERT_TRUE(rewrite->copy(fd->get(), 0, source.size() - 7));
  ASSERT_TRUE(rewrite->write("small\n"));
  ASSERT_TRUE(rewrite->write(large));
  ASSERT_TRUE(rewrite->copy(fd->get(), 5, 3));
  EXPECT_EQ(read_target(), "old");
  ASSERT_TRUE(rewrite->commit());
  EXPECT_EQ(read_target(), source.substr(0, source.size() - 7) + "small\n" + large + source.substr(5, 3));
  EXPECT_EQ(fs::status(dir_ / "target").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(::lseek(fd->get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(entries(), 2u);
}

// A failed append is cut back only while the file past its old end holds
// our bytes alone: other programs append without a lock, and a cut-back to
// the old size would take their lines too.
TEST_F(ReplaceFile, FailedAppendCutsBackOnlyItsOwnBytes) {
  struct Case {
    const char* name;
    size_t ours;             // how many bytes of "ours\n" get written
    bool other_appends;      // another program appends right after them
    int error;               // the write's or the flush's error
    bool with_unconfirmed;   // the caller takes a written but unflushed line
    std::string left;
    bool succeeds;
  };
  const Case cases[] = {
      {"cut short, nobody else", 2, false, ENOSPC, true, "old\n", false},
      {"cut short, then another's line", 2, true, ENOSPC, true, "old\nouother\n", false},
      {"flush fails, nobody else", 5, false, EIO, true, "old\n", false},
      {"flush fails after another's line", 5, true, EIO, true, "old\nours\nother\n", true},
      {"flush fails after another's line, no taker", 5, true, EIO, false, "old\nours\nother\n", false},
  };
  const auto path = dir_ / "appended";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << "old\n"; }
    auto fd = open(path.string(), O_WRONLY | O_APPEND | O_CLOEXEC).value();
    const AppendStep failing = [&](int to, std::string_view data, size_t& written) -> std::expected<void, IoError> {
      EXPECT_TRUE(write_all(to, data.substr(0, c.ours)));
      written = c.ours;
      if (c.other_appends) {
        auto other = open(path.string(), O_WRONLY | O_APPEND | O_CLOEXEC).value();
        EXPECT_TRUE(write_all(other.get(), "other\n"));
      }
      return std::unexpected(IoError::from_errno(c.error));
    };
    std::optional<IoError> unconfirmed;
    auto r = append_whole(fd.get(), "ours\n", c.with_unconfirmed ? &unconfirmed : nullptr, failing);
    EXPECT_EQ(r.has_value(), c.succeeds);
    if (!r) {
      EXPECT_EQ(r.error().code, c.error);
    }
    EXPECT_EQ(unconfirmed.has_value(), c.succeeds);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.left);
  }
}

}  // namespace
}  // namespace ostlink::sys
