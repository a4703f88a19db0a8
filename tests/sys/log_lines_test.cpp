// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A log read from its end, and a rotated log read through gzip.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "sys/fd.hpp"
#include "sys/gzip_lines.hpp"
#include "sys/reverse_lines.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink::sys {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> backwards(const std::string& text) {
  auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-rlines-");
  const auto path = dir->path() / "log";
  std::ofstream(path, std::ios::binary) << text;
  auto fd = open(path.string(), O_RDONLY);
  ReverseLines lines(fd->get(), text.size());
  std::vector<std::string> out;
  for (;;) {
    auto line = lines.previous();
    EXPECT_TRUE(line);
    if (!line || !*line) return out;
    out.emplace_back(**line);
  }
}

// Lines come newest first, whole across the block boundaries; a line too
// long to keep is passed over, and the lines around it are not lost.
TEST(ReverseLines, GivesTheLinesFromTheEnd) {
  const std::string block_minus(ReverseLines::kBlock - 1, 'a');
  const std::string tail(ReverseLines::kBlock - 50, 't');
  const std::string middle(100, 'm');
  const std::string too_long(ReverseLines::kLongestLine + 10, 'x');
  const struct {
    const char* why;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "", {""}},
      {"no final line feed", "one\ntwo", {"two", "one"}},
      {"a final line feed", "one\ntwo\n", {"", "two", "one"}},
      {"a line ending just at a block boundary", "first\n" + block_minus + "\n", {"", block_minus, "first"}},
      {"a line across a block boundary", "first\n" + middle + "\n" + tail, {tail, middle, "first"}},
      {"a line too long", "first\n" + too_long + "\nlast", {"last", "first"}},
      {"a first line too long", too_long + "\nlast", {"last"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(backwards(c.text), c.expected);
  }
}

std::string gzip(const std::string& text) {
  std::string out(compressBound(text.size()) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Unpacked {
  std::vector<std::string> lines;
  bool failed = false;
};

Unpacked unpacked(const std::string& bytes) {
  auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-glines-");
  const auto path = dir->path() / "log.gz";
  std::ofstream(path, std::ios::binary) << bytes;
  auto fd = open(path.string(), O_RDONLY);
  GzipLines lines(fd->get());
  Unpacked out;
  for (;;) {
    auto line = lines.next();
    if (!line) {
      out.failed = true;
      return out;
    }
    if (!*line) return out;
    out.lines.emplace_back(**line);
  }
}

// logrotate's gzip files, with several members as `gzip -c a b` makes them;
// a file cut short or not gzip at all is an error, not an empty log.
TEST(GzipLines, GivesTheLinesOfEveryMember) {
  const std::string big(200 * 1024, 'b');
  const std::string two = gzip("one\ntwo\n") + gzip("three");
  EXPECT_EQ(unpacked(two).lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(unpacked(gzip("a\n" + big + "\nz\n")).lines, (std::vector<std::string>{"a", "z"}));
  EXPECT_TRUE(unpacked("").lines.empty());
  const std::string whole = gzip("one\ntwo\nthree\n");
  EXPECT_TRUE(unpacked(whole.substr(0, whole.size() - 6)).failed);
  EXPECT_TRUE(unpacked("plain text\n").failed);
}

}  // namespace
}  // namespace ostlink::sys
