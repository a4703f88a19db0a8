#include "sys/atomic_file.hpp"
#include "sys/temp_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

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

}  // namespace
}  // namespace ostlink::sys
