// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A rewrite made from a file that other programs append to without any lock:
// what they add before the check, between the check and the rename, and after
// the rename through a descriptor opened earlier must all end up in the new
// file, each line whole and once.
#include "sys/atomic_file.hpp"
#include "sys/fd.hpp"
#include "sys/platform.hpp"
#include "sys/temp_dir.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace ostlink::sys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Linux tells whether anyone still has the file open for writing (a lease);
// macOS does not, and the carry after the rename ends once the file has
// been quiet a while.
bool writers_told() { return platform_name() == "linux"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void append(int fd, std::string_view data) { ASSERT_TRUE(write_all(fd, data)); }

Fd open_append(const fs::path& path) { return open(path.string(), O_WRONLY | O_APPEND | O_CLOEXEC).value(); }

ino_t inode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Appends `line` through a new descriptor as soon as the rename has put a new
// file in place: a writer that comes after the rewrite.
std::thread after_rename(const fs::path& path, std::string line) {
  return std::thread([path, line, old = inode_of(path)] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (inode_of(path) == old && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
    auto fd = open_append(path);
    append(fd.get(), line);
  });
}

// What happens between the read and the commit; threads it starts are
// joined once the commit has returned.
using Meanwhile = std::function<std::vector<std::thread>(const fs::path&)>;

struct Case {
  const char* name;
  std::string before;  // the file when it is read
  Meanwhile meanwhile;
  std::string after;   // the file once the rewrite has dropped "drop\n"
  // Where nobody tells who still writes, a writer seen after the rename may
  // write more, and is warned of; and one that waits longer than the quiet
  // the carry ends on leaves the file as `after_quiet_end`.
  bool writes_after_rename = false;
  std::optional<std::string> after_quiet_end = std::nullopt;
};

class RewriteCarry : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(fs::temp_directory_path(), "ostlink-carry-");
    ASSERT_TRUE(dir.has_value());
    temp_.emplace(std::move(*dir));
    path_ = temp_->path() / "authorized_keys";
  }

  // Rewrites the file without the line "drop\n", the way the store does: the
  // twin made from one read, then committed with what that read saw.
  std::expected<void, IoError> rewrite(const Meanwhile& meanwhile) {
    auto fd = open(path_.string(), O_RDONLY | O_CLOEXEC).value();
    auto text = read_all(fd.get()).value();
    const auto st = fstat(fd.get()).value();
    const auto length = text.size();
    auto end = Rewrite::bytes_before(fd.get(), length).value();
    for (size_t at; (at = text.find("drop\n")) != std::string::npos;) text.erase(at, 5);
    auto twin = Rewrite::begin(path_, 0600).value();
    EXPECT_TRUE(twin.write(text));
    std::vector<std::thread> writers;
    if (meanwhile) writers = meanwhile(path_);
    auto committed = twin.commit(Rewrite::Source{std::move(fd), length, st, std::move(end)});
    renamed_ = twin.renamed();
    carry_failed_ = twin.carry_failed();
    for (auto& t : writers) t.join();
    return committed;
  }

  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(temp_->path()), {})); }

  std::optional<TempDir> temp_;
  fs::path path_;
  bool renamed_ = false;
  bool carry_failed_ = false;
};

TEST_F(RewriteCarry, AppendsOfOtherWritersLandWholeAndOnce) {
  const Case cases[] = {
      {"nobody writes", "a\ndrop\nb\n", {}, "a\nb\n"},
      {"append before the check", "a\ndrop\n",
       [](const fs::path& p) {
         append(open_append(p).get(), "c\n");
         return std::vector<std::thread>{};
       },
       "a\nc\n"},
      // Opened before the rename, written at once, a little later or long
      // after: before the check, between it and the rename, or into the old
      // file after the rename; the result is the same.
      {"a writer opened before, writing at once", "a\ndrop\n",
       [](const fs::path& p) {
         std::vector<std::thread> t;
         t.emplace_back([fd = open_append(p)] { append(fd.get(), "c\n"); });
         return t;
       },
       "a\nc\n", true},
      {"a writer opened before, writing after the rename", "a\ndrop\n",
       [](const fs::path& p) {
         std::vector<std::thread> t;
         t.emplace_back([fd = open_append(p)] {
           std::this_thread::sleep_for(100ms);
           append(fd.get(), "c\n");
           append(fd.get(), "d\n");
         });
         return t;
       },
       "a\nc\nd\n", true, "a\n"},
      // The line is finished only after the rename, and meanwhile another
      // writer appends to the new file: the carried line comes after it, whole.
      {"a partial line finished after the rename", "a\ndrop\n",
       [](const fs::path& p) {
         std::vector<std::thread> t;
         auto fd = open_append(p);
         append(fd.get(), "par");
         t.push_back(after_rename(p, "new\n"));
         t.emplace_back([fd = std::move(fd)] {
           std::this_thread::sleep_for(100ms);
           append(fd.get(), "tial\n");
         });
         return t;
       },
       "a\nnew\npartial\n", true},
      // Half a line when the file was read: the rename waits for its end,
      // so a writer after the rename cannot come between its halves.
      {"the read ends in half a line", "a\ndrop\nhal",
       [](const fs::path& p) {
         std::vector<std::thread> t;
         t.push_back(after_rename(p, "new\n"));
         t.emplace_back([fd = open_append(p)] {
           std::this_thread::sleep_for(5ms);
           append(fd.get(), "f\n");
         });
         return t;
       },
       "a\nhalf\nnew\n", true},
      // A line nobody finishes is kept as written, once.
      {"a line left unfinished", "a\ndrop\n",
       [](const fs::path& p) {
         append(open_append(p).get(), "end");
         return std::vector<std::thread>{};
       },
       "a\nend"},
      {"a last line without a line feed, nobody writing", "drop\na", {}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << c.before; }
    testing::internal::CaptureStderr();
    auto r = rewrite(c.meanwhile);
    const std::string warned = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error().text();
    const std::string got = read_file(path_);
    if (!writers_told() && c.after_quiet_end && got != c.after) {
      EXPECT_EQ(got, *c.after_quiet_end);
    } else {
      EXPECT_EQ(got, c.after);
    }
    EXPECT_EQ(entries(), 1u);
    if (!writers_told() && c.writes_after_rename && !warned.empty()) {
      EXPECT_EQ(warned, "warning: a program still had " + path_.string() +
                            " open for writing; what it writes now goes to the old file and is lost\n");
    } else {
      EXPECT_EQ(warned, "");  // every writer was done in time: nothing is lost
    }
  }
}

// A file replaced or changed in place by someone else is left as they made
// it: renaming over it would throw their change away.
TEST_F(RewriteCarry, RefusesAFileChangedOtherwiseThanByAppending) {
  struct Change {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string left;
  };
  const Change changes[] = {
      {"replaced by a rename",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".new") << "theirs\n";
         fs::rename(p.string() + ".new", p);
       },
       "theirs\n"},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 2); }, "a\n"},
      {"rewritten in place at the same size",
       [](const fs::path& p) {
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "A";
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       "A\ndrop\n"},
      // Rewritten in place and made longer: the same inode, only grown, as
      // an append would leave it.
      {"rewritten in place and made longer",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "b\ndrop\nmore\n"; },
       "b\ndrop\nmore\n"},
      {"changed in place, then appended to",
       [](const fs::path& p) {
         std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "A";
         append(open_append(p).get(), "c\n");
       },
       "A\ndrop\nc\n"},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, ""},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "a\ndrop\n"; }
    auto r = rewrite([&](const fs::path& p) {
      c.change(p);
      return std::vector<std::thread>{};
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "another program replaced the file or changed it in place meanwhile; it was left as that program "
              "wrote it");
    EXPECT_EQ(read_file(path_), c.left);
    EXPECT_EQ(entries(), c.left.empty() ? 0u : 1u);
  }
}

// With nobody holding the file open for writing, the watch after the rename
// must not hold up an ordinary removal.
TEST_F(RewriteCarry, DoesNotWaitWhenNobodyWrites) {
  { std::ofstream(path_, std::ios::binary) << "a\ndrop\n"; }
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rewrite({}));
  const auto took = std::chrono::steady_clock::now() - start;
  if (writers_told()) {
    EXPECT_LT(took, 20ms);  // the kernel tells that nobody writes
  } else {
    EXPECT_LT(took, 500ms);  // a quiet while, then done
  }
}

// A writer that keeps the old file open past the longest wait loses what it
// writes from then on; that must not go unsaid where the system tells of it.
// Its unfinished line is kept as written, without a line feed of ours.
TEST_F(RewriteCarry, WarnsOfAWriterStillHoldingTheOldFile) {
  { std::ofstream(path_, std::ios::binary) << "a\ndrop\n"; }
  auto writer = open_append(path_);
  append(writer.get(), "frag");
  testing::internal::CaptureStderr();
  auto r = rewrite({});
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().text();
  append(writer.get(), "ment\n");
  EXPECT_EQ(read_file(path_), "a\nfrag");
  if (writers_told()) {
    EXPECT_EQ(warned, "warning: a program still had " + path_.string() +
                          " open for writing; what it writes now goes to the old file and is lost\n");
  } else {
    EXPECT_EQ(warned, "");  // a quiet writer cannot be told from none
  }
}

// A carry that fails once the new file is in place is told apart from a
// failed flush of the directory: the change is made, but others' lines may
// be lost. A file-size limit stops the carry of a line nobody finished.
TEST_F(RewriteCarry, TellsAFailedCarryAfterTheRename) {
  { std::ofstream(path_, std::ios::binary) << "a\ndrop\n"; }
  struct rlimit was;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = was;
  limit.rlim_cur = 50;
  // Appended after the read, then the limit: the twin holds "a\n" at the
  // rename, and the unfinished line is carried only after it.
  auto r = rewrite([&](const fs::path& p) {
    append(open_append(p).get(), std::string(100, 'x'));
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    return std::vector<std::thread>{};
  });
  ::setrlimit(RLIMIT_FSIZE, &was);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EFBIG);
  EXPECT_TRUE(renamed_);
  EXPECT_TRUE(carry_failed_);
  EXPECT_EQ(read_file(path_).substr(0, 2), "a\n");
}

}  // namespace
}  // namespace ostlink::sys
