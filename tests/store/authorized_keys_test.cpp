// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/authorized_keys.hpp"
#include "sys/temp_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../protocol/key_samples.hpp"
#include "protocol/bare_key.hpp"

namespace ostlink {
namespace {

namespace fs = std::filesystem;

// Made once with ssh-keygen; the comments are part of the lines on purpose.
constexpr std::string_view kEd1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk/qvzN1kyAqt5Rxl0hFF439NgpEzhXMl3b//k5yRX";
constexpr std::string_view kEd2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEX6fjc9uu3ST5+ZE9dh7UY6+5J2uwBiXPVf6SQ8X5hZ";
constexpr std::string_view kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBCXPpsJT7aHwEFpF3CIdlFVcCJwvvxABr4cF"
    "efEcR6bgstG8oCnPZX4cwL7+UN4hIs/7XQyDvJIW3M0EBHscDuI=";
const std::vector<std::string> kManyKeys = {
    std::string(kEd1), std::string(kEd2), std::string(kEcdsa),
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAMKYSbdYqamKgDxHAX+vP7jKgkCb7ySGlUCiXIVVuOI k3",
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFo91Xq+RaTjfi/BAQO+QxIT8Y63C+g9iJ9dLLuUqU7Q k4",
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKxXHGGZ7K3zSmwxcN2witnzBK3VKq5oDy62AohsCsMT k5",
};

std::string str(std::string_view v) { return std::string(v); }

std::string io_text(int code) { return sys::IoError::from_errno(code).text(); }

// Destroys the entry and returns what its release wrote to standard error.
std::string release(std::optional<InstalledEntry>& entry) {
  testing::internal::CaptureStderr();
  entry.reset();
  return testing::internal::GetCapturedStderr();
}

// A real directory: what these tests check is what lands on disk.
class AuthorizedKeysStore : public testing::Test {
 protected:
  void SetUp() override {
    auto dir = sys::TempDir::create(fs::temp_directory_path(), "ostlink-store-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    root_ = dir_->path();
    keys_ = root_ / ".ssh" / "authorized_keys";
  }

  void write_keys(std::string_view text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(keys_.parent_path());
    std::ofstream(keys_, std::ios::binary) << text;
    fs::permissions(keys_, mode);
  }
  std::string read_keys() const {
    std::ifstream in(keys_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  std::optional<sys::TempDir> dir_;
  fs::path root_;
  fs::path keys_;
};

// The first pairing on an account with no ~/.ssh must leave owner-only files
// and keep the lock file for the next run.
TEST_F(AuthorizedKeysStore, FirstAddCreatesOwnerOnlyDirectoryFileAndLock) {
  auto added = add_authorized_key(keys_, kEd1);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_FALSE(*added);
  EXPECT_EQ(read_keys(), str(kEd1) + "\n");
  EXPECT_EQ(stat_of(keys_.parent_path()).st_mode & 07777, 0700u);
  EXPECT_EQ(stat_of(keys_).st_mode & 07777, 0600u);

  ASSERT_TRUE(InstalledEntry(keys_, str(kEd1)).remove());
  const auto lock = stat_of(keys_.parent_path() / ".authorized_keys.lock");
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

// Without the separating line feed the new key would be glued onto the last
// line, corrupting both.
TEST_F(AuthorizedKeysStore, AddStartsOnItsOwnLineAfterAnUnterminatedLast) {
  write_keys("# mine\n" + str(kEd2));
  ASSERT_TRUE(add_authorized_key(keys_, kEd1));
  EXPECT_EQ(read_keys(), "# mine\n" + str(kEd2) + "\n" + str(kEd1) + "\n");
}

// Another program's line caught half-written at the end of the file (its
// cat writes while we read) is let finish before the new line goes in, on
// both ways an add writes: the append, and the rewrite that takes picked lines
// out. Added first, the new line would split the other in two.
TEST_F(AuthorizedKeysStore, AddLetsAHalfWrittenLastLineFinish) {
  for (const bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "rewrite" : "append");
    const std::string theirs = str(kEd2) + " theirs\n";
    write_keys(std::string(rewrite ? "gone DROP\n" : "") + "# mine\n" + theirs.substr(0, 20));
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::ofstream(keys_, std::ios::binary | std::ios::app) << theirs.substr(20);
    });
    const LineFilter drop = [](std::string_view line) { return line.ends_with(" DROP"); };
    auto added = add_authorized_key(keys_, kEd1, drop);
    writer.join();
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(read_keys(), "# mine\n" + theirs + str(kEd1) + "\n");
  }
}

// The file is read in pieces of 256 KiB: a line, or a character, across a
// piece's end is still read whole, and bytes that are not UTF-8 are read as
// sshd reads them: just bytes.
TEST_F(AuthorizedKeysStore, AddReadsLargeFilesWholeAndAnyBytes) {
  const std::string filler = "# " + std::string((256 << 10) - 4, 'x') + "\n";  // one byte short
  const struct {
    const char* why;
    std::string before;
    std::optional<bool> present;  // nullopt: refused
  } cases[] = {
      {"key line across the end of a piece", filler + str(kEd1) + "\n", true},
      {"character across the end of a piece", filler + "\u00e4 comment\n" + str(kEd1) + "\n", true},
      {"key after a piece, no final line feed", filler + "\n" + str(kEd1), true},
      {"key after a line longer than a piece", "#" + filler + filler + str(kEd1) + "\n", true},
      {"no key, unterminated", filler + "last", false},
      {"not UTF-8 after the key", str(kEd1) + "\n\xff\n", true},
      {"not UTF-8 in the last piece", filler + str(kEd2) + " \xc3\n", false},
      {"our key with a Latin-1 comment", str(kEd1) + " Ren\xe9@old-host\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_keys(c.before);
    const auto added = add_authorized_key(keys_, kEd1);
    if (!c.present) {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().text(), "cannot read " + keys_.string() + ": stream did not contain valid UTF-8");
      EXPECT_EQ(read_keys(), c.before);
      continue;
    }
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(*added, *c.present);
    EXPECT_EQ(read_keys(), *c.present ? c.before
                                      : c.before + (c.before.ends_with('\n') ? "" : "\n") + str(kEd1) + "\n");
  }
}

// The same key under other options or another comment is the same key: no
// second line, not a byte changed.
TEST_F(AuthorizedKeysStore, DuplicateUnderOtherOptionsOrCommentIsAlreadyPresent) {
  const struct {
    const char* why;
    std::string existing;
    std::string added;
  } cases[] = {
      {"other comment", str(kEd1) + " phone\n", str(kEd1) + " laptop"},
      {"options on the file's line", "restrict,command=\"a b\" " + str(kEd1) + "\n", str(kEd1)},
      {"options on the new line", str(kEd1) + "\n", "restrict " + str(kEd1)},
      {"crlf line without a final line feed", "# c\r\n" + str(kEcdsa) + " x\r", str(kEcdsa)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_keys(c.existing);
    auto added = add_authorized_key(keys_, c.added);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_TRUE(*added);
    EXPECT_EQ(read_keys(), c.existing);
  }
}

// "Already present" only where sshd lets the key in through a line now; a
// key found only on lines sshd refuses gets its own line, and an accepting
// line that restricts the key says so.
TEST_F(AuthorizedKeysStore, AlreadyPresentOnlyOnALineSshdAccepts) {
  const std::string key = str(kEd1);
  const struct {
    const char* why;
    std::string existing;
    bool present;
    std::string restricted;
  } cases[] = {
      {"no-break space before the key", "restrict\u00a0" + key + "\n", false, ""},
      {"vertical-tab indent", "\v" + key + "\n", false, ""},
      {"unknown option", "foo " + key + "\n", false, ""},
      {"expired", "expiry-time=\"20200101Z\" " + key + "\n", false, ""},
      {"principals without cert-authority", "principals=\"x\" " + key + "\n", false, ""},
      {"cert-authority", "cert-authority " + key + "\n", false, ""},
      {"Latin-1 comment", key + " Ren\xe9\n", true, ""},
      {"CR inside the Base64", "ssh-ed25519 " + key.substr(12, 10) + "\r" + key.substr(22) + "\n", true, ""},
      {"forced command", "command=\"true\" " + key + "\n", true, "a forced command"},
      {"from=", "from=\"10.0.0.0/8\" " + key + "\n", true, "from="},
      {"a restricted line, then a plain one", "command=\"true\" " + key + "\n" + key + "\n", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_keys(c.existing);
    auto added = add_authorized_key_noting(keys_, key);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->already_present, c.present);
    EXPECT_EQ(added->restricted, c.restricted);
    EXPECT_EQ(read_keys(), c.present ? c.existing : c.existing + key + "\n");
  }
}

// "Already present" asks the sshd that reads the file: a UTC expiry-time
// that OpenSSH 8.4 refuses (the whole line) leaves the key to be appended
// there, and so does a release not known; 9.2 reads it.
TEST_F(AuthorizedKeysStore, AlreadyPresentFollowsTheRelease) {
  const std::string key = str(kEd1);
  const std::string existing = "expiry-time=\"20991231Z\" " + key + "\n";
  const struct {
    keys::SshdRelease release;
    bool present;
  } cases[] = {{{8, 4}, false}, {{9, 2}, true}, {{}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release.text());
    write_keys(existing);
    auto added = add_authorized_key_noting(keys_, key, keys::SshdRules{.release = c.release});
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_EQ(added->already_present, c.present);
    EXPECT_EQ(read_keys(), c.present ? existing : existing + key + "\n");
  }
}

// Lines we do not own (comments, even a commented-out copy of the key, blanks,
// CRLF endings, lines we cannot parse) survive an add and a remove byte for
// byte, and so do the file's mode bits.
TEST_F(AuthorizedKeysStore, AddThenRemoveRestoresTheFileExactly) {
  const std::string original = "# laptop\r\n" + str(kEd2) + " laptop\r\n\n   \nnot a key line\n#" +
                               str(kEd1) + "\nfrom=\"10.0.0.1\" " + str(kEcdsa) + "\n# trailing";
  write_keys(original, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  auto added = add_authorized_key(keys_, "restrict " + str(kEd1));
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_FALSE(*added);  // a commented-out copy does not count
  EXPECT_EQ(read_keys(), original + "\nrestrict " + str(kEd1) + "\n");

  InstalledEntry entry(keys_, "restrict " + str(kEd1));
  auto removed = entry.remove();
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(entry.installed());
  EXPECT_EQ(read_keys(), original + "\n");
  EXPECT_EQ(stat_of(keys_).st_mode & 07777, 0640u);
}

// A key that sits in the file twice must not stay admitted through the copy.
TEST_F(AuthorizedKeysStore, RemoveDropsEveryCopyOfTheKey) {
  write_keys(str(kEd1) + " a\r\n" + str(kEd2) + "\ncommand=\"x \\\"y\\\"\" " + str(kEd1) + " b");
  ASSERT_TRUE(InstalledEntry(keys_, "restrict " + str(kEd1)).remove());
  EXPECT_EQ(read_keys(), str(kEd2) + "\n");
}

// A removal copies the file around the lines it drops, wherever they fall
// against the pieces the file is read in: first line, across a piece's end,
// the unterminated last line. Every other byte stays.
TEST_F(AuthorizedKeysStore, RemoveKeepsEveryOtherByteOfALargeFile) {
  const std::string gone = "restrict " + str(kEd1) + " gone";
  std::string comments;
  for (int i = 0; comments.size() < (size_t{300} << 10); ++i) comments += "# comment " + std::to_string(i) + "\r\n";
  // Whole lines up to a few bytes short of the first piece's end.
  std::string head;
  for (size_t at = 0; gone.size() + 1 + head.size() + 30 < (size_t{256} << 10);) {
    const size_t end = comments.find('\n', at) + 1;
    head += comments.substr(at, end - at);
    at = end;
  }
  const std::string tail = comments + str(kEd2) + "\n" + comments;
  const std::string original = gone + "\n" + head + gone + "\n" + tail + gone;
  write_keys(original);
  auto removed = remove_key_lines(keys_, std::vector<std::string>{str(kEd1)});
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(*removed, 3u);
  EXPECT_EQ(read_keys(), head + tail);

  // The same through an add that takes lines out first.
  write_keys(original);
  const LineFilter drop = [](std::string_view line) { return line.ends_with(" gone"); };
  ASSERT_TRUE(add_authorized_key(keys_, kEcdsa, drop));
  EXPECT_EQ(read_keys(), head + tail + str(kEcdsa) + "\n");
}

// Past the bound the file is refused, not read on; nothing is written.
TEST_F(AuthorizedKeysStore, RefusesAFileLargerThanTheBound) {
  write_keys("");
  fs::resize_file(keys_, kMaxAuthorizedKeysBytes + 1);  // sparse: no disk used
  const std::string refusal = keys_.string() + " is larger than 64 MiB";
  const auto added = add_authorized_key(keys_, kEd1);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), refusal);
  const auto removed = remove_key_lines(keys_, std::vector<std::string>{str(kEd1)});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), refusal);
  EXPECT_EQ(fs::file_size(keys_), kMaxAuthorizedKeysBytes + 1);
}

// Nothing to drop means nothing rewritten (same inode), and a removed entry
// never touches the file again.
TEST_F(AuthorizedKeysStore, RemoveWithoutMatchLeavesTheFileAlone) {
  write_keys(str(kEd2) + "\n");
  const auto before = stat_of(keys_).st_ino;
  InstalledEntry entry(keys_, str(kEd1));
  ASSERT_TRUE(entry.remove());
  EXPECT_FALSE(entry.installed());
  EXPECT_EQ(stat_of(keys_).st_ino, before);
  EXPECT_EQ(read_keys(), str(kEd2) + "\n");

  fs::remove(keys_);
  EXPECT_TRUE(entry.remove());
}

// A link planted in place of the file must never redirect a write.
TEST_F(AuthorizedKeysStore, RefusesASymbolicLink) {
  const auto target = root_ / "elsewhere";
  std::ofstream(target) << str(kEd2) + "\n";
  fs::create_directories(keys_.parent_path());
  fs::create_symlink(target, keys_);

  auto added = add_authorized_key(keys_, kEd1);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "cannot write " + keys_.string() + ": " + io_text(ELOOP));

  std::optional<InstalledEntry> entry(std::in_place, keys_, str(kEd2));
  auto removed = entry->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "cannot read " + keys_.string() + ": " + io_text(ELOOP));
  EXPECT_TRUE(entry->installed());
  release(entry);

  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), str(kEd2) + "\n");
}

// A directory cannot be appended to, and is refused when read for removal.
TEST_F(AuthorizedKeysStore, RefusesADirectory) {
  fs::create_directories(keys_);
  auto added = add_authorized_key(keys_, kEd1);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), "cannot write " + keys_.string() + ": " + io_text(EISDIR));

  std::optional<InstalledEntry> entry(std::in_place, keys_, str(kEd1));
  auto removed = entry->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "authorized_keys is not a regular file");
  release(entry);
}

// Someone else's file is not ours to edit, even when we can open it.
TEST_F(AuthorizedKeysStore, RefusesAFileOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  const std::string original = str(kEd1) + "\n";
  write_keys(original);
  ASSERT_EQ(::chown(keys_.c_str(), 65534, 65534), 0);
  constexpr std::string_view foreign = "authorized_keys is not owned by the current user.";

  auto added = add_authorized_key(keys_, kEd2);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().text(), foreign);

  std::optional<InstalledEntry> entry(std::in_place, keys_, str(kEd1));
  auto removed = entry->remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), foreign);
  release(entry);
  EXPECT_EQ(read_keys(), original);
}

// Without the lock, two processes could both miss a key and both append it,
// or interleave their writes.
TEST_F(AuthorizedKeysStore, ConcurrentAddersLandEachKeyExactlyOnce) {
  write_keys("# shared\n");
  const size_t n = kManyKeys.size();
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (size_t child = 0; child < 4 * n; ++child) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // All children start together (end of file on the pipe), and each adds
      // every key, starting at a different one.
      ::close(start[1]);
      char byte;
      while (::read(start[0], &byte, 1) < 0 && errno == EINTR) {
      }
      for (size_t i = 0; i < n; ++i) {
        if (!add_authorized_key(keys_, kManyKeys[(child + i) % n])) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto text = read_keys();
  EXPECT_TRUE(text.starts_with("# shared\n"));
  for (const auto& key : kManyKeys) {
    SCOPED_TRACE(key);
    size_t count = 0;
    for (size_t at = text.find(key + "\n"); at != std::string::npos; at = text.find(key + "\n", at + 1)) ++count;
    EXPECT_EQ(count, 1u);
  }
  EXPECT_EQ(std::ranges::count(text, '\n'), static_cast<long>(n + 1));
}

// An append cut short by a file-size limit must not leave half an entry, which
// would be a corrupt line in the file that decides who may log in; a rewrite
// cut short must leave the file whole and no twin behind.
TEST_F(AuthorizedKeysStore, FailedWriteLeavesTheFileAsBefore) {
  const std::string small = "# keep\n" + str(kEd2);  // the separator is part of the append
  std::string comments;
  for (int i = 0; comments.size() < (size_t{600} << 10); ++i) comments += "# comment " + std::to_string(i) + "\n";
  const struct {
    const char* why;
    std::string original;
    size_t limit;
    bool add;  // else remove kEd1
    std::string error;
  } cases[] = {
      {"append", small, small.size() + 8, true, "cannot write "},
      // The twin fills up half-way through a file larger than its buffer.
      {"rewrite", str(kEd1) + "\n" + comments, size_t{300} << 10, false, "cannot rewrite "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_keys(c.original);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Past the limit, write() must fail with EFBIG instead of killing us.
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{c.limit, c.limit};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
      std::string error = "succeeded";
      if (c.add) {
        if (auto r = add_authorized_key(keys_, kEd1); !r) error = r.error().text();
      } else if (auto r = remove_key_lines(keys_, std::vector<std::string>{str(kEd1)}); !r) {
        error = r.error().text();
      }
      ::_exit(error == c.error + keys_.string() + ": " + io_text(EFBIG) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_keys(), c.original);
    EXPECT_EQ(std::distance(fs::directory_iterator(keys_.parent_path()), {}), 2);  // the file and its lock
  }
}

// Releasing a still-installed entry takes the line out silently, and says so
// on standard error (never failing) when it cannot.
TEST_F(AuthorizedKeysStore, ReleaseRemovesOrWarns) {
  write_keys(str(kEd2) + "\n");
  ASSERT_TRUE(add_authorized_key(keys_, kEd1));
  std::optional<InstalledEntry> entry(std::in_place, keys_, str(kEd1));
  EXPECT_EQ(release(entry), "");
  EXPECT_EQ(read_keys(), str(kEd2) + "\n");

  entry.emplace(keys_, str(kEd2));
  fs::remove(keys_);
  EXPECT_EQ(release(entry), "warning: could not remove temporary pairing key from " + keys_.string() +
                                ": cannot read " + keys_.string() + ": " + io_text(ENOENT) + "\n");
}

// Lines the caller picks go out in the same hold of the lock that adds the
// new one: everything else keeps its bytes, order and line endings, the mode
// stays, and the new line still lands once.
TEST_F(AuthorizedKeysStore, AddTakesOutPickedLinesInOneRewrite) {
  const std::string original = "# mine\r\n" + str(kEd2) + " keep\r\nrestrict " + str(kEcdsa) + " DROP\n\n" +
                               str(kEd1) + " DROP";
  write_keys(original, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  std::vector<std::string> seen;
  const LineFilter drop = [&](std::string_view line) {
    seen.emplace_back(line);
    return line.ends_with(" DROP");
  };
  auto added = add_authorized_key(keys_, str(kEd1) + " new", drop);
  ASSERT_TRUE(added) << added.error().text();
  EXPECT_FALSE(*added);  // the only copy of the key was taken out first
  EXPECT_EQ(read_keys(), "# mine\r\n" + str(kEd2) + " keep\r\n\n" + str(kEd1) + " new\n");
  EXPECT_EQ(stat_of(keys_).st_mode & 07777, 0640u);
  EXPECT_EQ(seen, (std::vector<std::string>{"# mine", str(kEd2) + " keep", "restrict " + str(kEcdsa) + " DROP", "",
                                            str(kEd1) + " DROP"}));

  // Nothing picked: the plain append, on the same file.
  const auto inode = stat_of(keys_).st_ino;
  ASSERT_TRUE(add_authorized_key(keys_, kEcdsa, drop));
  EXPECT_EQ(stat_of(keys_).st_ino, inode);
  EXPECT_EQ(read_keys(), "# mine\r\n" + str(kEd2) + " keep\r\n\n" + str(kEd1) + " new\n" + str(kEcdsa) + "\n");
}

// A rewrite killed before its rename leaves a twin holding every key; the
// next change takes it out, and nothing that is not such a twin of ours.
TEST_F(AuthorizedKeysStore, ChangesRemoveLeftoverRewriteTwins) {
  write_keys(str(kEd2) + "\n");
  const fs::path dir = keys_.parent_path();
  const std::string twin = ".authorized_keys.ostlink-";
  const std::vector<std::string> kept = {twin + "Ab12C", twin + "Ab12Cd7", twin + "Ab-2Cd", ".tmpAb12Cd",
                                         ".other_keys.ostlink-Ab12Cd", twin + "LINK01", twin + "DIR001"};
  auto plant = [&] {
    for (const auto& name : kept) {
      if (name == twin + "LINK01") {
        fs::create_symlink(keys_, dir / name);
      } else if (name == twin + "DIR001") {
        fs::create_directory(dir / name);
      } else {
        std::ofstream(dir / name) << "someone else's";
      }
    }
    std::ofstream(dir / (twin + "Ab12Cd")) << "leftover";
    std::ofstream(dir / (twin + "zz99ZZ")) << "leftover";
    if (::geteuid() == 0) {
      std::ofstream(dir / (twin + "NOBODY")) << "not ours";
      ASSERT_EQ(::chown((dir / (twin + "NOBODY")).c_str(), 65534, 65534), 0);
    }
  };
  auto names = [&] {
    std::vector<std::string> got;
    for (const auto& e : fs::directory_iterator(dir)) got.push_back(e.path().filename().string());
    std::ranges::sort(got);
    return got;
  };
  std::vector<std::string> expected = kept;
  expected.insert(expected.end(), {"authorized_keys", ".authorized_keys.lock"});
  if (::geteuid() == 0) expected.push_back(twin + "NOBODY");
  std::ranges::sort(expected);

  plant();
  ASSERT_TRUE(add_authorized_key(keys_, kEd1));
  EXPECT_EQ(names(), expected);
  for (const auto& name : kept) fs::remove(dir / name);
  if (::geteuid() == 0) fs::remove(dir / (twin + "NOBODY"));

  plant();
  ASSERT_TRUE(InstalledEntry(keys_, str(kEd1)).remove());
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read_keys(), str(kEd2) + "\n");
}

// Paths and entries the store cannot work with are refused before anything
// is written.
TEST_F(AuthorizedKeysStore, RefusesUnusablePathsAndEntries) {
  const struct {
    const char* why;
    fs::path path;
    std::string entry;
    std::string error;
  } cases[] = {
      {"empty path", "", str(kEd1), "authorized_keys has no parent"},
      {"root directory", "/", str(kEd1), "authorized_keys has no parent"},
      {"path ending in a slash", root_ / "dir" / "", str(kEd1), "authorized_keys has no file name"},
      {"entry with a line break", keys_, str(kEd1) + "\n" + str(kEd2),
       "invalid authorized_keys entry: line break inside the entry"},
      {"entry that is no key", keys_, "restrict",
       "invalid authorized_keys entry: unknown or unsupported key algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto added = add_authorized_key(c.path, c.entry);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), c.error);
  }
  EXPECT_EQ(read_keys(), "");  // created by the last case, left empty
}

TEST(DefaultAuthorizedKeysPath, ComesFromHome) {
  EXPECT_EQ(default_authorized_keys_path(std::string("/home/u")).value(),
            fs::path("/home/u/.ssh/authorized_keys"));
  for (const auto& home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    auto got = default_authorized_keys_path(home);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "HOME is not set");
  }
}

// Two lines are the same key exactly when type and blob agree; options and
// comments never count, and the options field may hold quoted white space.
TEST(EntryKeyIdentity, ReadsBareLinesAndOptions) {
  const std::string ed1(kEd1);
  const struct {
    const char* why;
    std::string entry;
    std::string identity;
  } cases[] = {
      {"bare key", ed1, ed1},
      {"comment dropped", ed1 + " me@phone with spaces", ed1},
      {"surrounding unicode white space", "\u00a0\t" + ed1 + " c\r\u2003", ed1},
      {"tab between type and blob", "ssh-ed25519\t" + ed1.substr(12), ed1},
      {"ecdsa", str(kEcdsa) + " ec", str(kEcdsa)},
      {"plain options", "restrict,pty " + ed1 + " c", ed1},
      {"quoted spaces", "command=\"echo a b\",from=\"x y\" " + ed1, ed1},
      {"escaped quotes", "command=\"sh -c \\\"a b\\\"\" " + ed1 + " c", ed1},
      // sshd reads \\" as a plain backslash and an escaped quote, as our
      // restricted line relies on for paths holding both.
      {"backslash before an escaped quote", "command=\"'x\\\\\"y' exchange\" " + ed1, ed1},
      {"several spaces after options", "restrict  \t " + ed1, ed1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = entry_key_identity(c.entry);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.identity);
  }
}

TEST(EntryKeyIdentity, RefusesWhatIsNoKey) {
  const std::string blob(kEd1.substr(12));
  const struct {
    const char* why;
    std::string entry;
    std::string error;
  } cases[] = {
      {"empty", "", "unknown or unsupported key algorithm"},
      {"commented-out key", "  # ssh-ed25519 " + blob, "the line is a comment"},
      {"type without blob", "ssh-ed25519", "missing key data"},
      {"options then type without blob", "restrict ssh-ed25519", "missing key data"},
      {"quote never closed", "command=\"a b ssh-ed25519 " + blob, "unknown or unsupported key algorithm"},
      {"escaped quote keeps the quote open", "command=\"x\\\" " + str(kEd1),
       "unknown or unsupported key algorithm"},
      {"broken base64", "ssh-ed25519 AAAA*AAA", "key data is not valid Base64"},
      {"blob of another type", "ssh-rsa " + blob, "key data does not match the algorithm name"},
      {"truncated blob", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBUk", "invalid key data"},
      {"certificate type", "ssh-ed25519-cert-v01@openssh.com " + blob, "unknown or unsupported key algorithm"},
      {"alias the SSH library maps", str(test_keys::kRsaAlias), "unknown or unsupported key algorithm"},
      {"NUL inside the type name", str(test_keys::kNulInName), "unknown or unsupported key algorithm"},
      {"ssh-dss", "restrict " + str(test_keys::kDss), "unknown or unsupported key algorithm"},
      {"curve other than the name's", str(test_keys::kP256NameP384Curve),
       "key data does not match the algorithm name"},
      {"rsa of 512 bits", str(test_keys::kRsa512), "RSA key size is outside 1024 to 16384 bits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = entry_key_identity(c.entry);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "invalid authorized_keys entry: " + c.error);
  }
}

// The device's key is checked by the bare-key rule and then added by the
// store: a key one of them takes and the other does not is shown for approval
// and then never added (or never found again). Both must read every line alike.
TEST(EntryKeyIdentity, AgreesWithTheBareKeyRule) {
  const struct {
    const char* why;
    std::string_view line;
    bool key;
  } cases[] = {
      {"ed25519", kEd1, true},
      {"ecdsa P-256", kEcdsa, true},
      {"ecdsa P-384", test_keys::kEcdsaP384, true},
      {"ecdsa P-521", test_keys::kEcdsaP521, true},
      {"security-key ed25519", test_keys::kSkEd25519, true},
      {"security-key ecdsa", test_keys::kSkEcdsa, true},
      {"rsa 1024", test_keys::kRsa1024, true},
      {"ssh-dss", test_keys::kDss, false},
      {"alias rsa", test_keys::kRsaAlias, false},
      {"alias ecdsa", test_keys::kEcdsaAlias, false},
      {"P-256 name, P-384 curve", test_keys::kP256NameP384Curve, false},
      {"security-key P-256 name, P-384 curve", test_keys::kSkEcdsaP384Curve, false},
      {"rsa 512", test_keys::kRsa512, false},
      {"NUL in the name", test_keys::kNulInName, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto bare = protocol::parse_bare_public_key(c.line);
    const auto identity = entry_key_identity(c.line);
    ASSERT_EQ(bare.has_value(), c.key);
    ASSERT_EQ(identity.has_value(), c.key);
    if (!c.key) continue;
    // The identity is the canonical line without its comment.
    EXPECT_EQ(*identity, bare->line.substr(0, bare->line.find(' ', bare->line.find(' ') + 1)));
  }
}

}  // namespace
}  // namespace ostlink
