// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/atomic_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/directory.hpp"
#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

// Names are drawn from 62^6 possibilities; only someone who can already write
// in the directory can make them collide this often.
constexpr int kMaxNameAttempts = 128;
// Shared by random_temp_name() and is_twin_name(): with a different length or alphabet, twins left
// behind under the old form would no longer be recognised for removal.
constexpr size_t kRandomChars = 6;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::filesystem::path directory_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

// The exact length and the alphabet both count. For authorized_keys the prefix has 25 characters,
// so only names of 31 whose last six are letters or digits match.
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

}  // namespace

// Reads at `offset` without moving the descriptor's own position. It may return less than was
// asked for; 0 for a non-empty buffer means the end of the file.
std::expected<size_t, IoError> read_some_at(int fd, std::span<char> buf, uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(IoError::last());
  }
}

std::expected<void, IoError> append_whole(int fd, std::string_view data, std::optional<IoError>* unconfirmed) {
  // `written` is kept current through every partial write, also when the step fails, because the
  // caller works out from it how far the file may have grown by our bytes.
  const AppendStep write_and_flush = [](int to, std::string_view bytes, size_t& written) -> std::expected<void, IoError> {
    while (written < bytes.size()) {
      const ssize_t n = ::write(to, bytes.data() + written, bytes.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::last());
      }
      // Without this a write that makes no progress would loop forever.
      if (n == 0) return std::unexpected(IoError::custom("failed to write whole buffer"));
      written += static_cast<size_t>(n);
    }
    return fsync(to);
  };
  return append_whole(fd, data, unconfirmed, write_and_flush);
}

// A failed step ends in one of two ways. If the bytes were cut off again, or not all of them were
// written, the error is returned. If all are in the file and could not be taken back, the append
// counts as done and the error goes to `unconfirmed`, provided the caller passed one.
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
  // With 100 bytes before and 40 written, a size from 100 to 140 is cut back to 100; 150 or 90 is
  // left alone.
  const bool only_ours = after && static_cast<uint64_t>(after->st_size) >= start &&
                         static_cast<uint64_t>(after->st_size) <= start + written;
  const bool cut = only_ours && truncate_to(fd, before->st_size).has_value();
  if (!cut && whole && unconfirmed != nullptr) {
    *unconfirmed = done.error();
    return {};
  }
  return done;
}

// Draws 16 random bytes at a time and goes round again if too many were dropped to fill the six
// places.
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

// begin() and remove_stale_twins() both build on this prefix, which ties a leftover twin to its
// target.
std::string twin_prefix(const std::filesystem::path& target) {
  // g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&; appending says the same.
  return std::string(".").append(target.filename().string()).append(".ostlink-");
}

Rewrite::Rewrite(std::filesystem::path target, std::filesystem::path twin, Fd fd)
    : target_(std::move(target)), twin_(std::move(twin)), fd_(std::move(fd)) {
  buffer_.reserve(kBufferBytes);
}

// The moved-from object is marked as renamed, so its destructor does not unlink the twin that now
// belongs to the new one.
Rewrite::Rewrite(Rewrite&& other) noexcept
    : target_(std::move(other.target_)),
      twin_(std::move(other.twin_)),
      fd_(std::move(other.fd_)),
      made_(other.made_),
      buffer_(std::move(other.buffer_)),
      ends_line_(other.ends_line_),
      renamed_(std::exchange(other.renamed_, true)) {}

Rewrite::~Rewrite() {
  if (!renamed_) ::unlink(twin_.c_str());
}

// Creates the twin in the target's own directory, since rename() cannot cross file systems. Only a
// name already taken leads to another attempt; any other failure ends at once.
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
    // From here on the object owns the twin: the early returns below remove it through the
    // destructor.
    Rewrite rewrite(target, std::move(path), std::move(*fd));
    // The mode given to open() is narrowed by the umask; fchmod sets exactly what was asked for,
    // after a start at 0600.
    if (auto r = fchmod_to(rewrite.fd_.get(), mode); !r) return std::unexpected(r.error());
    auto made = fstat(rewrite.fd_.get());
    if (!made) return std::unexpected(made.error());
    rewrite.made_ = *made;
    return rewrite;
  }
  return std::unexpected(IoError::custom("too many temporary files exist"));
}

// The buffer is emptied even when the write fails, so a failed flush cannot be retried; the
// rewrite has to be given up.
std::expected<void, IoError> Rewrite::flush() {
  auto r = write_all(fd_.get(), buffer_);
  buffer_.clear();
  return r;
}

std::expected<void, IoError> Rewrite::write(std::string_view data) {
  // An empty piece leaves the flag as it was, since the last byte of the twin has not changed.
  if (!data.empty()) ends_line_ = data.back() == '\n';
  if (buffer_.size() + data.size() <= kBufferBytes) {
    buffer_ += data;
    return {};
  }
  // What is buffered goes out first to keep the bytes in order; a piece of 256 KiB or more then
  // skips the buffer.
  if (auto r = flush(); !r) return r;
  if (data.size() >= kBufferBytes) return write_all(fd_.get(), data);
  buffer_ += data;
  return {};
}

// Reads straight into the free end of the buffer. With an empty buffer and full reads, 600000
// bytes arrive as 262144, 262144 and 75712, with a flush before the second and the third.
std::expected<void, IoError> Rewrite::copy(int fd, uint64_t offset, uint64_t length) {
  while (length > 0) {
    if (buffer_.size() == kBufferBytes) {
      if (auto r = flush(); !r) return r;
    }
    const size_t old = buffer_.size();
    const size_t room = static_cast<size_t>(std::min<uint64_t>(kBufferBytes - old, length));
    std::expected<size_t, IoError> got = 0;
    // Returning `old` on failure drops only the new room and keeps the bytes gathered earlier.
    buffer_.resize_and_overwrite(old + room, [&](char* data, size_t) {
      got = read_some_at(fd, std::span(data + old, room), offset);
      return got ? old + *got : old;
    });
    if (!got) return std::unexpected(got.error());
    // The file is shorter than the caller's length; going on would loop forever, and stopping
    // quietly would leave the twin short.
    if (*got == 0) return std::unexpected(IoError::custom("the file ended while being copied"));
    offset += *got;
    length -= *got;
    ends_line_ = buffer_.back() == '\n';
  }
  return {};
}

std::expected<void, IoError> Rewrite::rename_into_place() {
  if (::rename(twin_.c_str(), target_.c_str()) != 0) return std::unexpected(IoError::last());
  // Set before the directory is synced: the twin's name is gone by now. An error from the sync
  // therefore comes back with the target already replaced.
  renamed_ = true;
  return fsync_directory(directory_of(target_));
}

std::expected<void, IoError> Rewrite::sync() {
  if (auto r = flush(); !r) return r;
  return fsync(fd_.get());
}

// Swaps the descriptor for one that appends. It opens the twin by its name, so it must run before
// the rename.
std::expected<void, IoError> Rewrite::reopen_appending() {
  if (fd_) {
    if (auto r = flush(); !r) return r;
    if (auto r = fd_.close(); !r) return r;
  }
  auto again = open(twin_.string(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (!again) return std::unexpected(again.error());
  fd_ = std::move(*again);
  auto after = fstat(fd_.get());
  if (!after) return std::unexpected(after.error());
  // A name can lead to another file by now; device and inode must match those begin() noted for
  // the file it created.
  if (after->st_dev != made_.st_dev || after->st_ino != made_.st_ino) {
    return std::unexpected(IoError::custom("the rewrite's twin was replaced"));
  }
  return {};
}

// The contents reach the disk before the rename, so a crash cannot leave the target's name on a
// half-written file.
std::expected<void, IoError> Rewrite::commit() {
  if (auto r = sync(); !r) return r;
  if (auto r = fd_.close(); !r) return r;
  return rename_into_place();
}

// Any failure before the rename leaves the target untouched, and the twin is removed as `rewrite`
// goes out of scope.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name) {
  auto rewrite = Rewrite::begin(target, mode, next_name);
  if (!rewrite) return std::unexpected(rewrite.error());
  if (auto r = rewrite->write(contents); !r) return r;
  return rewrite->commit();
}

// Nothing here tells a leftover from a twin still being written, so no other rewrite of this
// target may be under way.
std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target) {
  const std::string prefix = twin_prefix(target);
  auto dir_fd = open(directory_of(target).string(), O_RDONLY | O_DIRECTORY);
  if (!dir_fd) return std::unexpected(dir_fd.error());
  // The stream takes its own descriptor, so ours stays valid for the *at calls.
  const int list_fd = ::dup(dir_fd->get());
  if (list_fd < 0) return std::unexpected(IoError::last());
  DIR* listing = ::fdopendir(list_fd);
  if (listing == nullptr) {
    // Taken before close(), which may overwrite errno. The descriptor is still ours to close, as
    // fdopendir takes it over only on success.
    const auto error = IoError::last();
    ::close(list_fd);
    return std::unexpected(error);
  }
  // Names are collected first and removed once the listing is closed, so the directory does not
  // change under readdir.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(listing)) {
    struct stat st;
    if (!is_twin_name(e->d_name, prefix)) continue;
    if (::fstatat(dir_fd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, directories and other users' files stay, even under a matching name.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) stale.emplace_back(e->d_name);
  }
  ::closedir(listing);
  size_t removed = 0;
  for (const auto& name : stale) {
    // A twin that cannot be removed is passed over and not counted.
    if (::unlinkat(dir_fd->get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace ostlink::sys
