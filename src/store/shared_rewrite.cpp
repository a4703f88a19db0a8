// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/shared_rewrite.hpp"

#include <algorithm>
#include <optional>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/file_times.hpp"
#include "sys/open_writers.hpp"

namespace ostlink {
namespace {

using sys::IoError;

// How a rewrite waits for writers that still hold the old file. A shell's
// `cat >> file` opens the file, then starts cat, which writes: a millisecond
// on an idle machine, tens under load. Where the system tells whether anyone
// still has the old file open for writing, the wait ends the moment the last
// writer closes it (at once, in the common case of none); elsewhere it ends
// once nothing has come for kQuietGrace. Either way never past kLongestGrace,
// so a program that keeps the file open cannot hold the lock for long.
constexpr auto kPoll = std::chrono::microseconds(500);
constexpr auto kQuietGrace = std::chrono::milliseconds(50);
constexpr auto kLongestGrace = std::chrono::seconds(2);
// Far longer than one write takes to finish a line it has begun.
constexpr auto kAppendUnderWay = std::chrono::milliseconds(20);
constexpr size_t kTailChunk = size_t{64} << 10;
constexpr size_t kCompareChunk = size_t{256} << 10;
// How often the last compare is made again while others keep writing.
constexpr int kCompareRounds = 4;
// How long the last compare waits for a lease that writers holding the file
// open keep from being granted.
constexpr auto kLeaseWait = std::chrono::milliseconds(100);
// The steps a file's times may move in, at most: a second or two on some
// network file systems and old formats.
constexpr auto kTimesStep = std::chrono::seconds(2);

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_modification(const sys::FileTimes& a, const sys::FileTimes& b) {
  return a.modified_sec == b.modified_sec && a.modified_nsec == b.modified_nsec;
}

std::unexpected<CommitRefused> changed() {
  return std::unexpected(CommitRefused{true, IoError::custom("the file changed meanwhile")});
}

std::unexpected<CommitRefused> failed(const IoError& error) { return std::unexpected(CommitRefused{false, error}); }

// Whether the first `length` bytes of `fd` are the ones `digest` was made of.
std::expected<bool, IoError> holds_as_read(int fd, uint64_t length, const sys::Sha256& digest) {
  const auto expected = digest.value();
  if (!expected) return false;
  sys::Sha256 again;
  std::string buffer(static_cast<size_t>(std::min<uint64_t>(kCompareChunk, std::max<uint64_t>(length, 1))), '\0');
  for (uint64_t at = 0; at < length;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - at));
    auto got = sys::read_some_at(fd, std::span(buffer.data(), want), at);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return false;  // cut short
    again.add(std::string_view(buffer.data(), *got));
    at += *got;
  }
  return again.value() == expected;
}

// The part of the old file past what the twin holds, read as it grows and
// handed on in whole lines: a line still being written is held back until
// its line feed comes, so it is never split around another writer's line.
// Every byte read goes into the record, so the last check covers it too.
class Tail {
 public:
  Tail(int fd, ReadRecord& read) : fd_(fd), read_(read) {}

  uint64_t seen() const { return read_.length(); }

  // Reads up to `size` and gives each run of whole lines to `sink`.
  template <class Sink>
  std::expected<void, IoError> carry_lines(uint64_t size, Sink&& sink) {
    while (seen() < size) {
      const size_t old = pending_.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kTailChunk, size - seen()));
      std::expected<size_t, IoError> got = 0;
      pending_.resize_and_overwrite(old + want, [&](char* data, size_t) {
        got = sys::read_some_at(fd_, std::span(data + old, want), seen());
        return got ? old + *got : old;
      });
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};  // cut short meanwhile; the caller judges the size
      read_.add(std::string_view(pending_).substr(old));
      const size_t feed = pending_.rfind('\n');
      if (feed == std::string::npos) continue;
      if (auto r = sink(std::string_view(pending_).substr(0, feed + 1)); !r) return r;
      pending_.erase(0, feed + 1);
    }
    return {};
  }

  // Whether a line is under way: its start came, its line feed not yet.
  bool unfinished() const { return !pending_.empty(); }

  // The unfinished line, once nobody can finish it any more.
  std::string rest() { return std::exchange(pending_, {}); }

 private:
  int fd_;
  ReadRecord& read_;
  std::string pending_;
};

}  // namespace

std::expected<AfterRename, CommitRefused> commit_among_writers(sys::Rewrite& rewrite, sys::Fd read_fd,
                                                               ReadRecord& read) {
  const auto& target = rewrite.target();
  // Watched through a read-only descriptor of its own: the caller's may be
  // open for writing, and then this process would count as a writer itself.
  auto watch = sys::open(target.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!watch) {
    if (watch.error().code == ENOENT) return changed();
    return failed(watch.error());
  }
  auto old_file = sys::fstat(watch->get());
  if (!old_file) return failed(old_file.error());
  auto read_file = sys::fstat(read_fd.get());
  if (!read_file) return failed(read_file.error());
  if (!same_file(*old_file, *read_file)) return changed();
  // A lease held since the read began, on the reading descriptor, which
  // stays open while it counts. Without one the descriptor goes: it may be
  // open for writing, and would count as a writer.
  sys::ReadLease& from_start = read.lease();
  read.yield_lease_if_wanted();
  if (!from_start.held()) read_fd.reset();

  const uint64_t read_length = read.length();
  const auto read_digest = read.digest().value();
  Tail tail(watch->get(), read);
  bool unsynced = false;
  const auto into_twin = [&](std::string_view lines) {
    unsynced = true;
    rewrite.wrote_directly(lines);
    return sys::write_all(rewrite.fd(), lines);
  };
  // The file must still be the one read, grown at most; what it gained is
  // carried into the twin. With `compare`, what was read is read again: an
  // edit in place, a file cut and written anew, or one rewritten longer in
  // place all keep the inode, and some keep the size.
  const auto check_and_carry = [&](bool compare) -> std::expected<void, CommitRefused> {
    struct stat at_path;
    if (::lstat(target.c_str(), &at_path) != 0) {
      if (errno == ENOENT) return changed();
      return failed(IoError::last());
    }
    if (!same_file(at_path, *old_file)) return changed();
    auto now = sys::fstat(watch->get());
    if (!now) return failed(now.error());
    if (static_cast<uint64_t>(now->st_size) < tail.seen()) return changed();
    if (auto r = tail.carry_lines(static_cast<uint64_t>(now->st_size), into_twin); !r) return failed(r.error());
    if (!compare) return {};
    auto same = holds_as_read(watch->get(), tail.seen(), read.digest());
    if (!same) return failed(same.error());
    if (!*same) return changed();
    return {};
  };
  if (auto r = rewrite.sync(); !r) return failed(r.error());
  auto made = sys::fstat(rewrite.fd());
  if (!made) return failed(made.error());
  if (auto r = check_and_carry(false); !r) return std::unexpected(r.error());
  if (unsynced) {
    if (auto r = sys::fsync(rewrite.fd()); !r) return failed(r.error());
    unsynced = false;
  }

  // Whether this file system answers truly who has a file open for writing:
  // the twin, which nobody else knows of, must show no writer once ours is
  // closed. (Some network file systems refuse every lease; trusted, they
  // would make every rewrite wait its longest.)
  if (auto r = rewrite.close(); !r) return failed(r.error());
  bool leases_tell = false;
  {
    auto twin_read = sys::open(rewrite.twin().string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!twin_read) return failed(twin_read.error());
    leases_tell = sys::open_writers(twin_read->get()) == sys::OpenWriters::none;
  }
  if (auto r = rewrite.reopen_appending(); !r) return failed(r.error());
  auto new_file = sys::fstat(rewrite.fd());
  if (!new_file) return failed(new_file.error());
  const auto writers_now = [&] {
    return leases_tell ? sys::open_writers(watch->get()) : sys::OpenWriters::unknown;
  };

  // A last line without its line feed, read while someone had the file
  // open for writing, is most likely a write caught half-way. Renamed now,
  // the new file would end in half a line, the next writer (ssh-copy-id
  // first adds a line feed to such a file) would put its own after it, and
  // the other half, carried later, would land apart from the first. Its
  // writer may be slowed down for long on a busy machine. Where the system
  // cannot tell whether anyone writes, a half line written a moment ago is
  // the sign; one left long ago is nobody's write under way.
  const bool written_lately = std::time(nullptr) - sys::file_times(*read_file).modified_sec <= 1;
  for (const auto start = std::chrono::steady_clock::now(); !rewrite.ends_line();) {
    const auto writers = writers_now();
    const auto waited = std::chrono::steady_clock::now() - start;
    if (writers == sys::OpenWriters::none || waited >= kLongestGrace) break;
    if (writers == sys::OpenWriters::unknown && !written_lately && waited >= kAppendUnderWay) break;
    std::this_thread::sleep_for(kPoll);
    if (auto r = check_and_carry(false); !r) return std::unexpected(r.error());
  }
  // What came meanwhile is carried and flushed; then everything read is
  // compared once more, as near the rename as can be.
  if (auto r = check_and_carry(false); !r) return std::unexpected(r.error());
  if (unsynced) {
    if (auto r = sys::fsync(rewrite.fd()); !r) return failed(r.error());
    unsynced = false;
  }
  // The compare, and a flush of what it carried; true when a write may have
  // come into it.
  sys::FileTimes compared;  // the file's times when it was last compared
  std::chrono::system_clock::time_point compare_began;
  const auto compare = [&]() -> std::expected<bool, CommitRefused> {
    compare_began = std::chrono::system_clock::now();
    auto before = sys::fstat(watch->get());
    if (!before) return failed(before.error());
    if (auto r = check_and_carry(true); !r) return std::unexpected(r.error());
    const bool carried = unsynced;
    if (unsynced) {
      if (auto r = sys::fsync(rewrite.fd()); !r) return failed(r.error());
      unsynced = false;
    }
    auto after_compare = sys::fstat(watch->get());
    if (!after_compare) return failed(after_compare.error());
    compared = sys::file_times(*after_compare);
    return carried || sys::file_times(*before) != compared;
  };

  // Where the system grants leases, the last compare and the rename are made
  // under one: from the moment it is granted nobody can open the old file for
  // writing without the kernel telling us first (the opener waits until we
  // give it back), so the file compared is byte for byte the file renamed
  // away. A writer that holds the file open keeps the lease from being
  // granted; it is waited for a moment, and if it stays, the compare is made
  // without, below.
  sys::ReadLease lease;
  sys::ReadLease* held = nullptr;
  // A writer that asked meanwhile goes first, and is compared after.
  read.yield_lease_if_wanted();
  if (from_start.held()) {
    // Nobody has written the file since the read began: there is nothing to
    // compare. A file renamed over it breaks no lease: check_and_carry saw
    // the same file at the path.
    held = &from_start;
    compare_began = std::chrono::system_clock::now();
    auto now = sys::fstat(watch->get());
    if (!now) return failed(now.error());
    compared = sys::file_times(*now);
  } else if (leases_tell) {
    for (const auto start = std::chrono::steady_clock::now();;) {
      if (sys::ReadLease::take(watch->get(), lease) == sys::OpenWriters::none) {
        auto moved = compare();
        if (!moved) return std::unexpected(moved.error());
        // Someone began to open the file for writing: they write once the
        // lease is given back, and the compare is made again after them.
        if (!lease.broken()) break;
        lease.release();
      }
      if (std::chrono::steady_clock::now() - start >= kLeaseWait) break;
      std::this_thread::sleep_for(kPoll);
      if (auto r = check_and_carry(false); !r) return std::unexpected(r.error());
    }
    if (lease.held()) held = &lease;
  }
  // Without a lease: a write that comes into the compare moves the file's
  // times, and the compare is made again, so the rename follows one that no
  // write came into (unless writes never stop). What comes after it lands in
  // the old file: appends are carried below, an edit in place is found by
  // the check at the end.
  if (held == nullptr) {
    from_start.release();
    for (int round = 1;; ++round) {
      auto moved = compare();
      if (!moved) return std::unexpected(moved.error());
      if (!*moved || round >= kCompareRounds) break;
    }
  }
  AfterRename after;
  if (auto r = rewrite.rename_into_place(); !r) {
    if (!rewrite.renamed()) return failed(r.error());
    // The new file is in place; what others append to the old one must still
    // be carried, and the flush's failure told only once that is done.
    after.directory_unsynced = r.error();
  }
  // Held through the rename and the flush of the directory, which gives a
  // writer that found the old file by its name just before the rename the
  // time to reach the lease and be seen.
  const bool leased_unbroken = held != nullptr && !held->broken();
  lease.release();
  from_start.release();
  const uint64_t at_rename = tail.seen();

  // After the rename: whatever still reaches the old file goes on into the new.
  bool wrote = false;
  // One write per run of whole lines: an append is never split by another's.
  const auto into_new = [&](std::string_view data) {
    wrote = true;
    return sys::write_all(rewrite.fd(), data);
  };
  const auto carry_after_rename = [&]() -> std::expected<void, IoError> {
    const auto start = std::chrono::steady_clock::now();
    auto last_growth = start;
    sys::OpenWriters writers = sys::OpenWriters::unknown;
    for (;;) {
      // Asked before the size is read: a writer that has closed the file has
      // finished writing, so all it wrote is in that size.
      writers = writers_now();
      auto now = sys::fstat(watch->get());
      if (!now) return std::unexpected(now.error());
      const auto clock = std::chrono::steady_clock::now();
      if (static_cast<uint64_t>(now->st_size) > tail.seen()) {
        if (auto r = tail.carry_lines(static_cast<uint64_t>(now->st_size), into_new); !r) return r;
        last_growth = clock;
      }
      if (writers == sys::OpenWriters::none || clock - start >= kLongestGrace) break;
      // A line begun and not ended is a writer at work, quiet or not.
      if (writers == sys::OpenWriters::unknown && clock - last_growth >= kQuietGrace && !tail.unfinished()) break;
      std::this_thread::sleep_for(kPoll);
    }
    // Given up on a writer that still holds the old file (or, where that
    // cannot be told, one that wrote after the rename and may write more):
    // nothing it writes from now on reaches anybody.
    after.writer_left = writers == sys::OpenWriters::some ||
                        (writers == sys::OpenWriters::unknown && tail.seen() > at_rename);
    // A line nobody finished is kept as it was written: a line feed of ours
    // would be a byte nobody wrote.
    if (const auto rest = tail.rest(); !rest.empty()) {
      if (auto r = into_new(rest); !r) return r;
    }
    if (wrote) {
      if (auto r = sys::fsync(rewrite.fd()); !r) return r;
    }
    return {};
  };
  if (auto r = carry_after_rename(); !r) after.carry_failed = r.error();
  // A close that fails after nothing was written through the descriptor
  // loses nothing: the new file was flushed before the rename.
  if (auto r = rewrite.close(); !r && wrote && !after.carry_failed) after.carry_failed = r.error();

  // An edit in place of the old file after the last comparison is in no
  // file anybody reads now.
  // A file nobody wrote since needs no reading again: nothing was appended
  // and its data's time is that of the last compare (the rename itself
  // moved its status time). Under a lease nobody broke, nobody wrote it
  // until the lease was given back, and a write after that moves its time.
  // Without one, times move in steps (a second on some file systems), and a
  // write within the step of the one before leaves them as they were: only
  // times older than a step when compared prove it. A writer that kept the
  // lease from being granted may have written at any moment.
  const bool times_tell = leases_tell ? leased_unbroken : compared.latest() < compare_began - kTimesStep;
  if (!after.carry_failed) {
    auto now = sys::fstat(watch->get());
    if (now && static_cast<uint64_t>(now->st_size) < tail.seen()) {
      after.changed_in_place = true;
    } else if (now && (!times_tell || tail.seen() != at_rename || !same_modification(sys::file_times(*now), compared))) {
      auto same = holds_as_read(watch->get(), tail.seen(), read.digest());
      after.changed_in_place = same && !*same;
    }
  }
  after.carried = tail.seen() > read_length;
  after.read_length = read_length;
  after.read_digest = read_digest;
  after.made_length = static_cast<uint64_t>(made->st_size);
  after.seen_length = tail.seen();
  after.new_file = *new_file;
  if (after.changed_in_place) after.old_file = std::move(*watch);
  struct stat at_path;
  after.replaced = ::lstat(target.c_str(), &at_path) == 0 && !same_file(at_path, *new_file);
  return after;
}

}  // namespace ostlink
