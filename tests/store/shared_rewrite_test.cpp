// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// A rewrite made from a file that other programs write without any lock:
// what they append before the check, between the check and the rename, and
// after the rename through a descriptor opened earlier must all end up in the
// new file, each line whole and once; anything else they do to the file stops
// the rename, or, once it is past, is told.
#include "store/late_edits.hpp"
#include "store/shared_rewrite.hpp"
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

namespace ostlink {
namespace {

using namespace sys;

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
  std::expected<AfterRename, CommitRefused> rewrite(const Meanwhile& meanwhile) {
    auto fd = open(path_.string(), O_RDONLY | O_CLOEXEC).value();
    auto text = read_all(fd.get()).value();
    ReadRecord read;
    read.add(text);
    for (size_t at; (at = text.find("drop\n")) != std::string::npos;) text.erase(at, 5);
    auto twin = Rewrite::begin(path_, 0600).value();
    EXPECT_TRUE(twin.write(text));
    std::vector<std::thread> writers;
    if (meanwhile) writers = meanwhile(path_);
    auto committed = commit_among_writers(twin, std::move(fd), read);
    renamed_ = twin.renamed();
    for (auto& t : writers) t.join();
    return committed;
  }

  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(temp_->path()), {})); }

  std::optional<TempDir> temp_;
  fs::path path_;
  bool renamed_ = false;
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
         // Past the while the last compare waits for a lease the writer keeps
         // from being granted.
         t.emplace_back([fd = std::move(fd)] {
           std::this_thread::sleep_for(300ms);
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
    auto r = rewrite(c.meanwhile);
    ASSERT_TRUE(r) << r.error().error.text();
    const std::string got = read_file(path_);
    if (!writers_told() && c.after_quiet_end && got != c.after) {
      EXPECT_EQ(got, *c.after_quiet_end);
    } else {
      EXPECT_EQ(got, c.after);
    }
    EXPECT_EQ(entries(), 1u);
    // Every writer was done in time: nothing is lost, nothing to tell (but
    // where nobody tells who writes, of one seen after the rename).
    const bool may_be_left = !writers_told() && c.writes_after_rename;
    EXPECT_FALSE((r->writer_left && !may_be_left) || r->changed_in_place || r->replaced || r->carry_failed);
  }
}

// A file replaced or changed in place by someone else is left as they made
// it: renaming over it would throw their change away. The file is larger than
// a few pages, so that an edit far from its end is one too.
TEST_F(RewriteCarry, RefusesAFileChangedOtherwiseThanByAppending) {
  const std::string filler(3000, 'f');
  const std::string before = "ssh-ed25519 X\n" + filler + "\n" + filler + "\ndrop\n" + filler + "\nlast\n";
  const auto at = [&](std::string_view what) { return static_cast<off_t>(before.find(what)); };
  const auto poke = [](const fs::path& p, off_t offset, std::string_view bytes) {
    auto fd = open(p.string(), O_WRONLY | O_CLOEXEC).value();
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
  };
  const auto edited = [&](off_t offset, std::string_view bytes) {
    std::string text = before;
    return text.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  };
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
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 2); }, before.substr(0, 2)},
      {"a same-length edit at offset 0", [&](const fs::path& p) { poke(p, 0, "#"); }, edited(0, "#")},
      {"a same-length edit in the middle", [&](const fs::path& p) { poke(p, 4000, "M"); }, edited(4000, "M")},
      {"a same-length edit in the last 4 KiB", [&](const fs::path& p) { poke(p, at("last"), "LAST"); },
       edited(at("last"), "LAST")},
      {"an edit at offset 0, then an append",
       [&](const fs::path& p) {
         poke(p, 0, "#");
         append(open_append(p).get(), "N\n");
       },
       edited(0, "#") + "N\n"},
      {"cut and written anew, shorter",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "short\n"; }, "short\n"},
      // Rewritten in place and made longer: the same inode, only grown, as
      // an append would leave it.
      {"rewritten in place and made longer",
       [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "#" << before.substr(1) << "more\n"; },
       "#" + before.substr(1) + "more\n"},
      {"deleted", [](const fs::path& p) { fs::remove(p); }, ""},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << before; }
    auto r = rewrite([&](const fs::path& p) {
      c.change(p);
      return std::vector<std::thread>{};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().changed);
    EXPECT_FALSE(renamed_);
    EXPECT_EQ(read_file(path_), c.left);
    EXPECT_EQ(entries(), c.left.empty() ? 0u : 1u);
  }
}

// Past the rename nothing can be refused any more, but what another program
// did to the old file or the path meanwhile is told: an edit in place of the
// old file is in no file anybody reads, and a file renamed over ours may be
// an old copy. A writer holds the old file open, so the wait lasts until it
// has done its part.
TEST_F(RewriteCarry, TellsWhatHappenedDuringTheWaitAfterTheRename) {
  struct Late {
    const char* name;
    std::function<void(int old_fd, const fs::path&)> act;
    bool changed_in_place;
    bool replaced;
  };
  const Late cases[] = {
      {"an edit in place of the old file", [](int fd, const fs::path&) { ASSERT_EQ(::pwrite(fd, "A", 1, 0), 1); },
       true, false},
      {"the old file cut short", [](int fd, const fs::path&) { ASSERT_EQ(::ftruncate(fd, 1), 0); }, true, false},
      {"an older copy renamed over the new file",
       [](int, const fs::path& p) {
         std::ofstream(p.string() + ".old") << "a\ndrop\n";
         fs::rename(p.string() + ".old", p);
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "a\ndrop\n"; }
    auto r = rewrite([&](const fs::path& p) {
      std::vector<std::thread> t;
      t.emplace_back([&, p, old = inode_of(p), fd = open(p.string(), O_WRONLY | O_CLOEXEC).value()] {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (inode_of(p) == old && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
        c.act(fd.get(), p);
      });
      return t;
    });
    ASSERT_TRUE(r) << r.error().error.text();
    EXPECT_EQ(r->changed_in_place, c.changed_in_place);
    EXPECT_EQ(r->replaced, c.replaced);
  }
}

// An edit of the old file that came after its last compare is made again
// in the new file, from the old file as it is now; but only while the new
// file is still what the rewrite made: an edit of the new one meanwhile would
// be undone by it, and the late edit is left to be told instead.
TEST_F(RewriteCarry, MakesALateEditAgainOnlyOverTheFileItMade) {
  struct Late {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;  // on the new file, before the change is made again
    bool made_again;
    std::string after;
    // The editor also appends to the old file, after another writer has
    // appended to the new one: the line is carried after theirs.
    bool appends_late = false;
  };
  const Late cases[] = {
      {"nobody touched the new file", [](const fs::path&) {}, true, "A\nb\n"},
      {"a line carried after another writer's", [](const fs::path&) {}, true, "A\nb\nnew\nc\n", true},
      {"another writer appended to it", [](const fs::path& p) { append(open_append(p).get(), "c\n"); }, true,
       "A\nb\nc\n"},
      {"the new file was edited in place",
       [](const fs::path& p) {
         auto fd = open(p.string(), O_WRONLY | O_CLOEXEC).value();
         ASSERT_EQ(::pwrite(fd.get(), "B", 1, 2), 1);
       },
       false, "a\nB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "a\ndrop\nb\n"; }
    auto fd = open(path_.string(), O_RDONLY | O_CLOEXEC).value();
    ReadRecord read;
    read.add(read_all(fd.get()).value());
    auto twin = Rewrite::begin(path_, 0600).value();
    ASSERT_TRUE(twin.write("a\nb\n"));
    // An editor that had the old file open writes once the new one is in place.
    std::optional<std::thread> other;
    if (c.appends_late) other.emplace(after_rename(path_, "new\n"));
    std::thread editor([&, old = inode_of(path_), held = open(path_.string(), O_WRONLY | O_CLOEXEC).value()] {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (inode_of(path_) == old && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
      if (c.appends_late) {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(::pwrite(held.get(), "c\n", 2, 9), 2);
      }
      ASSERT_EQ(::pwrite(held.get(), "A", 1, 0), 1);
    });
    auto after = commit_among_writers(twin, std::move(fd), read);
    editor.join();
    if (other) other->join();
    ASSERT_TRUE(after) << after.error().error.text();
    ASSERT_TRUE(after->changed_in_place);
    c.meanwhile(path_);
    const DroppedLine dropped[] = {{2, "drop\n"}};
    auto again = redo_from_old(path_, *after, [](std::string_view body) { return body == "drop"; }, dropped);
    ASSERT_TRUE(again) << again.error().error.text();
    EXPECT_EQ(again->has_value(), c.made_again);
    EXPECT_EQ(read_file(path_), c.after);
  }
}

// The read ended in half a line, whose writer finishes it in the old file
// after the rename, beside an edit: the line is whole once, the edit kept.
TEST_F(RewriteCarry, MakesALateEditAgainAcrossAHalfLine) {
  { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "a\ndrop\nhal"; }
  auto held = open(path_.string(), O_WRONLY | O_CLOEXEC).value();
  auto fd = open(path_.string(), O_RDONLY | O_CLOEXEC).value();
  ReadRecord read;
  read.add(read_all(fd.get()).value());
  auto twin = Rewrite::begin(path_, 0600).value();
  ASSERT_TRUE(twin.write("a\nhal"));
  std::thread writer([&, old = inode_of(path_)] {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (inode_of(path_) == old && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50us);
    ASSERT_EQ(::pwrite(held.get(), "f\n", 2, 10), 2);
    ASSERT_EQ(::pwrite(held.get(), "A", 1, 0), 1);
    held.reset();
  });
  auto after = commit_among_writers(twin, std::move(fd), read);
  writer.join();
  ASSERT_TRUE(after) << after.error().error.text();
  ASSERT_TRUE(after->changed_in_place);
  const DroppedLine dropped[] = {{2, "drop\n"}};
  auto again = redo_from_old(path_, *after, [](std::string_view body) { return body == "drop"; }, dropped);
  ASSERT_TRUE(again) << again.error().error.text();
  EXPECT_TRUE(again->has_value());
  EXPECT_EQ(read_file(path_), "A\nhalf\n");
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
  auto r = rewrite({});
  ASSERT_TRUE(r) << r.error().error.text();
  append(writer.get(), "ment\n");
  EXPECT_EQ(read_file(path_), "a\nfrag");
  // Where nothing tells that the writer still holds the file, a quiet writer
  // cannot be told from none.
  EXPECT_EQ(r->writer_left, writers_told());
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
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->carry_failed);
  EXPECT_EQ(r->carry_failed->code, EFBIG);
  EXPECT_TRUE(renamed_);
  EXPECT_EQ(read_file(path_).substr(0, 2), "a\n");
}

}  // namespace
}  // namespace ostlink
