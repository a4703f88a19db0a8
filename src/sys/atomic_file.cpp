// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/directory.hpp"
#include "sys/fd.hpp"
#include "sys/file_times.hpp"
#include "sys/last_words.hpp"
#include "sys/open_writers.hpp"

namespace ostlink::sys {
namespace {

// Names are drawn from 62^6 possibilities; only someone who can already write
// in the directory can make them collide this often.
constexpr int kMaxNameAttempts = 128;
constexpr size_t kRandomChars = 6;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

bool is_twin_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || name.size() != prefix.size() + kRandomChars) return false;
  return name.substr(prefix.size()).find_first_not_of(kAlphabet) == std::string_view::npos;
}

std::expected<void, IoError> truncate_to(int fd, off_t size) {
  for (;;) {
    if (::ftruncate(fd, size) == 0) return {};
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<void, IoError> fchmod_to(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return std::unexpected(IoError::last());
  return {};
}

// Pieces are gathered up to this size before they are written out.
constexpr size_t kBufferBytes = size_t{256} << 10;

std::expected<size_t, IoError> read_some_at(int fd, std::span<char> buf, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool same_mtime(const struct stat& a, const struct stat& b) {
  const FileTimes x = file_times(a), y = file_times(b);
  return x.modified_sec == y.modified_sec && x.modified_nsec == y.modified_nsec;
}

std::unexpected<IoError> changed_meanwhile() {
  return std::unexpected(IoError::custom(
      "another program replaced the file or changed it in place meanwhile; it was left as that program wrote it"));
}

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
// Far longer than one write takes to lengthen the file once it has set its time.
constexpr auto kAppendUnderWay = std::chrono::milliseconds(20);
constexpr size_t kTailChunk = size_t{64} << 10;
// How much of the file's end, as read, is compared again before the rename.
constexpr uint64_t kEndBytes = 4096;

// The part of the old file past what the twin holds, read as it grows and
// handed on in whole lines: a line still being written is held back until
// its line feed comes, so it is never split around another writer's line.
class Tail {
 public:
  Tail(int fd, uint64_t from) : fd_(fd), seen_(from) {}

  uint64_t seen() const { return seen_; }

  // Reads up to `size` and gives each run of whole lines to `sink`.
  template <class Sink>
  std::expected<void, IoError> carry_lines(uint64_t size, Sink&& sink) {
    while (seen_ < size) {
      const size_t old = pending_.size();
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kTailChunk, size - seen_));
      std::expected<size_t, IoError> got = 0;
      pending_.resize_and_overwrite(old + want, [&](char* data, size_t) {
        got = read_some_at(fd_, std::span(data + old, want), seen_);
        return got ? old + *got : old;
      });
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return {};  // cut short meanwhile; the caller judges the size
      seen_ += *got;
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
  uint64_t seen_;
  std::string pending_;
};

}  // namespace

std::expected<void, IoError> append_whole(int fd, std::string_view data, std::optional<IoError>* unconfirmed) {
  const AppendStep write_and_flush = [](int to, std::string_view bytes, size_t& written) -> std::expected<void, IoError> {
    while (written < bytes.size()) {
      const ssize_t n = ::write(to, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
      written += static_cast<size_t>(n);
    }
    return fsync(to);
  };
  return append_whole(fd, data, unconfirmed, write_and_flush);
}

std::expected<void, IoError> append_whole(int fd, std::string_view data, std::optional<IoError>* unconfirmed,
                                          const AppendStep& step) {
  auto before = fstat(fd);
  if (!before) return std::unexpected(before.error());
  size_t written = 0;
  auto done = step(fd, data, written);
  if (done) return {};
  const bool whole = written == data.size();
  // The first error is the one that matters; the cut-back is best effort.
  // Others append without our lock: past the size before, only our own bytes
  // may go. A file grown beyond them, or cut short, holds somebody else's
  // change, and a cut would take their lines with ours.
  auto after = fstat(fd);
  const auto start = static_cast<uint64_t>(before->st_size);
  const bool only_ours = after && static_cast<uint64_t>(after->st_size) >= start &&
                         static_cast<uint64_t>(after->st_size) <= start + written;
  const bool cut = only_ours && truncate_to(fd, before->st_size).has_value();
  if (!cut && whole && unconfirmed != nullptr) {
    *unconfirmed = done.error();
    return {};
  }
  return done;
}

std::expected<std::string, IoError> random_temp_name(std::string_view prefix) {
  std::string name(prefix);
  const size_t size = name.size() + kRandomChars;
  while (name.size() < size) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
      return std::unexpected(IoError::custom("could not get random bytes for a temporary file name"));
    }
    for (unsigned char b : bytes) {
      // 248 = 4 * 62: dropping larger bytes keeps every character equally likely.
      if (b < 248 && name.size() < size) name += kAlphabet[b % kAlphabet.size()];
    }
  }
  return name;
}

std::string twin_prefix(const std::filesystem::path& target) {
  // g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&; appending says the same.
  return std::string(".").append(target.filename().string()).append(".ostlink-");
}

Rewrite::Rewrite(std::filesystem::path target, std::filesystem::path twin, Fd fd)
    : target_(std::move(target)), twin_(std::move(twin)), fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
}

Rewrite::Rewrite(Rewrite&& other) noexcept
    : target_(std::move(other.target_)),
      twin_(std::move(other.twin_)),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      ends_line_(other.ends_line_),
      renamed_(std::exchange(other.renamed_, true)),
      carry_failed_(other.carry_failed_),
      directory_unsynced_(std::move(other.directory_unsynced_)) {}

Rewrite::~Rewrite() {
  if (!renamed_) ::unlink(twin_.c_str());
}

std::expected<Rewrite, IoError> Rewrite::begin(const std::filesystem::path& target, mode_t mode,
                                               const TempNameSource& next_name) {
  const auto dir = directory_of(target);
  const std::string prefix = twin_prefix(target);
  const TempNameSource twin_name = [&prefix] { return random_temp_name(prefix); };
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto name = next_name ? next_name() : twin_name();
    if (!name) return std::unexpected(name.error());
    auto path = dir / *name;
    auto fd = open(path.string(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!fd) {
      if (fd.error().code != EEXIST) return std::unexpected(fd.error());
      continue;
    }
    Rewrite rewrite(target, std::move(path), std::move(*fd));
    if (auto r = fchmod_to(rewrite.fd_.get(), mode); !r) return std::unexpected(r.error());
    return rewrite;
  }
  return std::unexpected(IoError::custom("too many temporary files exist"));
}

std::expected<void, IoError> Rewrite::flush() {
  auto r = write_all(fd_.get(), buffer_);
  buffer_.clear();
  return r;
}

std::expected<void, IoError> Rewrite::write(std::string_view data) {
  if (!data.empty()) ends_line_ = data.back() == '\n';
  if (buffer_.size() + data.size() <= kBufferBytes) {
    buffer_ += data;
    return {};
  }
  if (auto r = flush(); !r) return r;
  if (data.size() >= kBufferBytes) return write_all(fd_.get(), data);
  buffer_ += data;
  return {};
}

std::expected<void, IoError> Rewrite::copy(int fd, uint64_t offset, uint64_t length) {
  while (length > 0) {
    if (buffer_.size() == kBufferBytes) {
      if (auto r = flush(); !r) return r;
    }
    const size_t old = buffer_.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kBufferBytes - old, length));
    std::expected<size_t, IoError> got = 0;
    buffer_.resize_and_overwrite(old + room, [&](char* data, size_t) {
      got = read_some_at(fd, std::span(data + old, room), offset);
      return got ? old + *got : old;
    });
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(IoError::custom("the file ended while being copied"));
    offset += *got;
    length -= *got;
    ends_line_ = buffer_.back() == '\n';
  }
  return {};
}

std::expected<void, IoError> Rewrite::rename_into_place() {
  if (::rename(twin_.c_str(), target_.c_str()) != 0) return std::unexpected(IoError::last());
  renamed_ = true;
  return fsync_directory(directory_of(target_));
}

std::expected<void, IoError> Rewrite::commit() {
  if (auto r = flush(); !r) return r;
  if (auto r = fsync(fd_.get()); !r) return r;
  if (auto r = fd_.close(); !r) return r;
  return rename_into_place();
}

std::expected<std::string, IoError> Rewrite::bytes_before(int fd, uint64_t length) {
  const uint64_t from = length - std::min<uint64_t>(length, kEndBytes);
  std::string bytes(static_cast<size_t>(length - from), '\0');
  size_t have = 0;
  while (have < bytes.size()) {
    auto got = read_some_at(fd, std::span(bytes.data() + have, bytes.size() - have), from + have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;  // cut short: what is there differs from what was read
    have += *got;
  }
  bytes.resize(have);
  return bytes;
}

std::expected<void, IoError> Rewrite::commit(Source source) {
  // Watched through a read-only descriptor of its own: the caller's may be
  // open for writing, and then this process would count as a writer itself.
  auto watch = open(target_.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!watch) {
    if (watch.error().code == ENOENT) return changed_meanwhile();
    return std::unexpected(watch.error());
  }
  auto old_file = fstat(watch->get());
  if (!old_file) return std::unexpected(old_file.error());
  auto read_file = fstat(source.fd.get());
  if (!read_file) return std::unexpected(read_file.error());
  if (!same_file(*old_file, *read_file)) return changed_meanwhile();
  source.fd.reset();

  Tail tail(watch->get(), source.length);
  bool unsynced = false;
  const auto into_twin = [&](std::string_view lines) {
    ends_line_ = true;
    unsynced = true;
    return write_all(fd_.get(), lines);
  };
  // The file must still be the one read, grown at most; what it gained is
  // carried into the twin.
  const auto check_and_carry = [&]() -> std::expected<void, IoError> {
    struct stat at_path;
    if (::lstat(target_.c_str(), &at_path) != 0) {
      if (errno == ENOENT) return changed_meanwhile();
      return std::unexpected(IoError::last());
    }
    if (!same_file(at_path, *old_file)) return changed_meanwhile();
    auto now = fstat(watch->get());
    if (!now) return std::unexpected(now.error());
    // A write sets the time before it lengthens the file, so a new time on
    // the old size is, for a moment, an append under way: only when the size
    // stays is it a change in place.
    const auto settled = std::chrono::steady_clock::now() + kAppendUnderWay;
    while (static_cast<uint64_t>(now->st_size) == source.length &&
           static_cast<uint64_t>(source.read.st_size) == source.length && !same_mtime(*now, source.read)) {
      if (std::chrono::steady_clock::now() >= settled) return changed_meanwhile();
      std::this_thread::sleep_for(kPoll);
      now = fstat(watch->get());
      if (!now) return std::unexpected(now.error());
    }
    const auto size = static_cast<uint64_t>(now->st_size);
    if (size < tail.seen()) return changed_meanwhile();
    // Rewritten in place and made longer, the file keeps its inode and only
    // grows, like an append: what it held before `length` must be unchanged.
    if (!source.end.empty()) {
      auto again = bytes_before(watch->get(), source.length);
      if (!again) return std::unexpected(again.error());
      if (*again != source.end) return changed_meanwhile();
    }
    return tail.carry_lines(size, into_twin);
  };
  if (auto r = flush(); !r) return r;
  if (auto r = check_and_carry(); !r) return r;
  if (auto r = fsync(fd_.get()); !r) return r;
  unsynced = false;

  // Whether this file system answers truly who has a file open for writing:
  // the twin, which nobody else knows of, must show no writer once ours is
  // closed. (Some network file systems refuse every lease; trusted, they
  // would make every rewrite wait its longest.) It is opened again to append,
  // since from the rename on others append to it too, and ours must land at
  // its end as theirs do.
  auto twin_file = fstat(fd_.get());
  if (!twin_file) return std::unexpected(twin_file.error());
  if (auto r = fd_.close(); !r) return r;
  bool leases_tell = false;
  {
    auto twin_read = open(twin_.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (!twin_read) return std::unexpected(twin_read.error());
    leases_tell = open_writers(twin_read->get()) == OpenWriters::none;
  }
  auto twin_append = open(twin_.string(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (!twin_append) return std::unexpected(twin_append.error());
  fd_ = std::move(*twin_append);
  auto reopened = fstat(fd_.get());
  if (!reopened) return std::unexpected(reopened.error());
  if (!same_file(*reopened, *twin_file)) return std::unexpected(IoError::custom("the rewrite's twin was replaced"));
  const auto writers_now = [&] { return leases_tell ? open_writers(watch->get()) : OpenWriters::unknown; };

  // A last line without its line feed, read while someone had the file
  // open for writing, is most likely a write caught half-way. Renamed now,
  // the new file would end in half a line, the next writer (ssh-copy-id
  // first adds a line feed to such a file) would put its own after it, and
  // the other half, carried later, would land apart from the first. Where
  // the system cannot tell whether anyone writes, the half line is the sign.
  for (const auto until = std::chrono::steady_clock::now() + kAppendUnderWay; !ends_line_;) {
    if (writers_now() == OpenWriters::none || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(kPoll);
    if (auto r = check_and_carry(); !r) return r;
  }
  // Again after the flush, which takes the longest, as near the rename as
  // can be; what comes after this lands in the old file and is carried below.
  if (auto r = check_and_carry(); !r) return r;
  if (unsynced) {
    if (auto r = fsync(fd_.get()); !r) return r;
  }
  // After the rename: whatever still reaches the old file goes on into the new.
  uint64_t at_rename = 0;
  const auto carry_after_rename = [&]() -> std::expected<void, IoError> {
    bool wrote = false;
    // One write per run of whole lines: an append is never split by another's.
    const auto into_new = [&](std::string_view data) {
      wrote = true;
      return write_all(fd_.get(), data);
    };
    const auto start = std::chrono::steady_clock::now();
    auto last_growth = start;
    OpenWriters writers = OpenWriters::unknown;
    for (;;) {
      // Asked before the size is read: a writer that has closed the file has
      // finished writing, so all it wrote is in that size.
      writers = writers_now();
      auto now = fstat(watch->get());
      if (!now) return std::unexpected(now.error());
      const auto clock = std::chrono::steady_clock::now();
      if (static_cast<uint64_t>(now->st_size) > tail.seen()) {
        if (auto r = tail.carry_lines(static_cast<uint64_t>(now->st_size), into_new); !r) return r;
        last_growth = clock;
      }
      if (writers == OpenWriters::none || clock - start >= kLongestGrace) break;
      // A line begun and not ended is a writer at work, quiet or not.
      if (writers == OpenWriters::unknown && clock - last_growth >= kQuietGrace && !tail.unfinished()) break;
      std::this_thread::sleep_for(kPoll);
    }
    // Given up on a writer that still holds the old file (or, where that
    // cannot be told, one that wrote after the rename and may write more):
    // nothing it writes from now on reaches anybody, so say so.
    if (writers == OpenWriters::some || (writers == OpenWriters::unknown && tail.seen() > at_rename)) {
      warn("a program still had " + target_.string() +
           " open for writing; what it writes now goes to the old file and is lost");
    }
    // A line nobody finished is kept as it was written: a line feed of ours
    // would be a byte nobody wrote.
    if (const auto rest = tail.rest(); !rest.empty()) {
      if (auto r = into_new(rest); !r) return r;
    }
    if (wrote) {
      if (auto r = fsync(fd_.get()); !r) return r;
    }
    return fd_.close();
  };
  if (auto r = rename_into_place(); !r) {
    if (!renamed_) return r;
    // The new file is in place; what others append to the old one must still
    // be carried, and the flush's failure told only once that is done.
    directory_unsynced_ = r.error();
  }
  at_rename = tail.seen();
  if (auto r = carry_after_rename(); !r) {
    carry_failed_ = true;
    return r;
  }
  if (directory_unsynced_) return std::unexpected(*directory_unsynced_);
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name) {
  auto rewrite = Rewrite::begin(target, mode, next_name);
  if (!rewrite) return std::unexpected(rewrite.error());
  if (auto r = rewrite->write(contents); !r) return r;
  return rewrite->commit();
}

std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target) {
  const std::string prefix = twin_prefix(target);
  auto dir_fd = open(directory_of(target).string(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // The stream takes its own descriptor, so ours stays valid for the *at calls.
  const int list_fd = ::dup(dir_fd->get());
  if (list_fd < 0) return std::unexpected(IoError::last());
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    const auto error = IoError::last();
    ::close(list_fd);
    return std::unexpected(error);
  }
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    struct stat st;
    if (!is_twin_name(e->d_name, prefix)) continue;
    if (::fstatat(dir_fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  size_t removed = 0;
  for (const auto& name : stale) {
    if (::unlinkat(dir_fd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace ostlink::sys
