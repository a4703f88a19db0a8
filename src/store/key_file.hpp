// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The store's own way into authorized_keys and its lock, shared by its
// changes: for store/*.cpp only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "store/authorized_keys.hpp"
#include "store/shared_rewrite.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/last_words.hpp"
#include "sys/line_reader.hpp"

namespace ostlink::store_file {

namespace fs = std::filesystem;

// Never follow a link planted in the last component, and never hang on a FIFO
// put where the file should be: what we judge is what we opened.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Far beyond any real file (sshd reads it line by line, each line at most
// 8 KiB); the bound only keeps a runaway file from exhausting memory.
constexpr size_t kMaxFileBytes = kMaxAuthorizedKeysBytes;

struct OpenFile {
  sys::Fd fd;
  struct stat st;
};

inline std::optional<fs::path> parent_dir(const fs::path& path) {
  if (path.empty() || path.relative_path().empty()) return std::nullopt;
  // A bare file name lives in the current directory.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

inline bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// The lock file and authorized_keys itself must both be ours: a file someone
// else owns could be swapped or read under us.
inline Result<OpenFile> open_checked(const fs::path& path, int flags, mode_t mode) {
  auto fd = sys::open(path.string(), flags | kOpenFlags, mode);
  if (!fd) return std::unexpected(fd.error().about(fmt::format("cannot {} {}", writes(flags) ? "write" : "read", path.string())));
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return message_error("authorized_keys is not a regular file");
  if (st->st_uid != ::geteuid()) return message_error("authorized_keys is not owned by the current user.");
  return OpenFile{std::move(*fd), *st};
}

inline Result<fs::path> lock_path(const fs::path& path) {
  const auto parent = parent_dir(path);
  if (!parent) return message_error("authorized_keys has no parent");
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return message_error("authorized_keys has no file name");
  // g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&; appending says the same.
  return *parent / std::string(".").append(name.string()).append(".lock");
}

inline Result<sys::FileLock> lock_store(const fs::path& path) {
  auto lock_file = lock_path(path);
  if (!lock_file) return std::unexpected(lock_file.error());
  auto file = open_checked(*lock_file, O_RDWR | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto lock = sys::FileLock::acquire(std::move(file->fd));
  if (!lock) return std::unexpected(lock.error().about(fmt::format("cannot lock {}", lock_file->string())));
  return std::move(*lock);
}

// The lock is given back on every path. Giving it back is not part of the
// change: once the change is made (or found unneeded) it stands, and a
// failing unlock or close only earns a warning; closing the descriptor ends
// the lock whatever the unlock said. An error of the operation itself
// outranks one from unlocking.
template <class T>
Result<T> unlock_after(const fs::path& path, sys::FileLock lock, Result<T> result) {
  auto unlocked = lock.unlock();
  if (result && !unlocked) {
    const auto lock_file = lock_path(path);
    sys::warn(fmt::format("what was done to {} stands, but releasing the lock {} failed: {}", path.string(),
                          lock_file ? lock_file->string() : std::string("beside it"), unlocked.error().text()));
  }
  return result;
}

// What a change that is made but not known to be on stable storage tells the
// person.
inline void warn_unconfirmed(const fs::path& what, const sys::IoError& error) {
  sys::warn(fmt::format("the change is made, but it may not survive a power loss: fsync of {} failed: {}",
                        what.string(), error.text()));
}

// The file read a line at a time, the whole no larger than the bound: memory
// stays small whatever the length.
class KeyFileReader {
 public:
  struct Line {
    std::string_view text;  // with its line ending
    std::string_view body;  // without it
    uint64_t offset;        // where in the file the line starts
  };

  KeyFileReader(int fd, const fs::path& path) : lines_(fd, kMaxFileBytes), path_(path) {}

  // The next line, or nullopt at the end of the file.
  Result<std::optional<Line>> next() {
    const auto what = [&] { return fmt::format("cannot read {}", path_.string()); };
    auto line = lines_.next();
    if (!line && line.error().code == EFBIG) {
      return message_error(fmt::format("{} is larger than {} MiB", path_.string(), kMaxFileBytes >> 20));
    }
    if (!line) return std::unexpected(line.error().about(what()));
    if (!*line) return std::nullopt;
    // Bytes, not text: sshd reads any bytes, and so must we.
    const std::string_view text = **line;
    // A writer waits while the file is held; it is let go at once.
    if (++lines_read_ % kLinesBetweenLeaseLooks == 0) read_.yield_lease_if_wanted();
    read_.add(text);
    std::string_view body = text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    while (body.ends_with('\r')) body.remove_suffix(1);
    return Line{text, body, lines_.offset()};
  }

  // Every byte read so far, for the check before a rewrite's rename.
  ReadRecord& read() { return read_; }

  // How much of the file the lines read so far hold.
  uint64_t end() const { return lines_.consumed(); }
  // Reads on after the end, for what was appended since.
  void resume() { lines_.resume(); }

 private:
  sys::LineReader lines_;
  const fs::path& path_;
  static constexpr uint64_t kLinesBetweenLeaseLooks = 1024;

  ReadRecord read_;
  uint64_t lines_read_ = 0;
};

}  // namespace ostlink::store_file
