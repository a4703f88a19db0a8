// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/line_reader.hpp"
#include "sys/temp_dir.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

namespace fs = std::filesystem;

struct Read {
  std::vector<std::string> lines;
  std::vector<uint64_t> offsets;
  int error = 0;
};

// next() has three outcomes: an error ends the loop with its code, an empty optional means end of
// input, and otherwise there is a line. offset() is read right after next(), because it then gives
// the start of that line.
Read read_lines(const fs::path& file, size_t limit) {
  auto fd = open(file.string(), O_RDONLY);
  EXPECT_TRUE(fd);
  LineReader reader(fd->get(), limit);
  Read got;
  for (;;) {
    auto line = reader.next();
    if (!line) {
      got.error = line.error().code;
      return got;
    }
    if (!*line) return got;
    got.lines.emplace_back(**line);
    got.offsets.push_back(reader.offset());
  }
}

// Every byte comes back once, in lines that keep their endings, whatever
// their length against the reader's buffer; past the limit is an error.
TEST(LineReader, GivesEveryLineWithItsEndingAndOffset) {
  auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-lines-");
  ASSERT_TRUE(dir);
  const std::string longer(size_t{700} << 10, 'x');  // beyond the buffer it starts with
  const struct {
    const char* why;
    std::string text;
    // Counts the whole input, not one line: "abc\nd" fails at 4 though neither of its lines is
    // longer than that.
    size_t limit;
    std::vector<std::string> lines;
    int error;
  } cases[] = {
      {"empty", "", 100, {}, 0},
      {"no final line feed", "a\r\n\nb", 100, {"a\r\n", "\n", "b"}, 0},
      {"a line longer than the buffer", "s\n" + longer + "\nt", size_t{1} << 20, {"s\n", longer + "\n", "t"}, 0},
      {"exactly the limit", "abc\n", 4, {"abc\n"}, 0},
      {"one byte past the limit", "abc\nd", 4, {}, EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // it is read back.
    std::ofstream(dir->path() / "f", std::ios::binary | std::ios::trunc) << c.text;
    const auto got = read_lines(dir->path() / "f", c.limit);
    EXPECT_EQ(got.error, c.error);
    if (c.error != 0) continue;
    EXPECT_EQ(got.lines, c.lines);
    // Offsets must be the running sum of line sizes, endings included: "a\r\n\nb" gives 0, 3, 4.
    uint64_t offset = 0;
    for (size_t i = 0; i < got.lines.size(); ++i) {
      EXPECT_EQ(got.offsets[i], offset);
      offset += got.lines[i].size();
    }
  }
}

// A file that grew after its end was read: resumed, the reader goes on from
// there, the rest of a half line coming as a line of its own, with the
// offsets and the count of the whole stream.
TEST(LineReader, ReadsOnAfterTheEndWhenResumed) {
  auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-lines-");
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "grows";
  std::ofstream(file, std::ios::binary) << "a\nha";
  auto fd = open(file.string(), O_RDONLY);
  ASSERT_TRUE(fd);
  LineReader reader(fd->get(), 100);
  EXPECT_EQ(reader.next().value(), "a\n");
  EXPECT_EQ(reader.next().value(), "ha");
  EXPECT_EQ(reader.next().value(), std::nullopt);
  std::ofstream(file, std::ios::binary | std::ios::app) << "lf\nb\n";
  EXPECT_EQ(reader.next().value(), std::nullopt);  // not before it is resumed
  reader.resume();
  EXPECT_EQ(reader.next().value(), "lf\n");
  EXPECT_EQ(reader.offset(), 4u);
  EXPECT_EQ(reader.next().value(), "b\n");
  EXPECT_EQ(reader.next().value(), std::nullopt);
  EXPECT_EQ(reader.consumed(), 9u);
}

}  // namespace
}  // namespace ostlink::sys
