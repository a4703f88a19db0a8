// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A rewrite of a file that other programs write without our lock: shells and
// ssh-copy-id append to authorized_keys, editors and configuration tools
// change it in place or replace it. Nothing any of them wrote may be undone:
// the rewrite is renamed into place only when the file is still exactly what
// was read, grown by whole lines at most, and what they append meanwhile is
// carried into the new file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "sys/atomic_file.hpp"
#include "sys/digest.hpp"
#include "sys/fd.hpp"
#include "sys/io_error.hpp"

namespace ostlink {

// Every byte a rewrite read of the file, from its start and in order, as a
// digest and a length: what the file must still hold when the twin made from
// them takes its place.
class ReadRecord {
 public:
  void add(std::string_view bytes) {
    digest_.add(bytes);
    length_ += bytes.size();
  }
  uint64_t length() const { return length_; }
  sys::Sha256& digest() { return digest_; }

 private:
  sys::Sha256 digest_;
  uint64_t length_ = 0;
};

// Why nothing was renamed. `changed`: the file is not what was read (another
// program replaced it, changed it in place, or cut it short); a fresh read
// may succeed. Otherwise `error` is the failure.
struct CommitRefused {
  bool changed = false;
  sys::IoError error;
};

// What happened once the twin was in place; the change stands whatever this
// holds, and each part is for the caller to tell.
struct AfterRename {
  std::optional<sys::IoError> carry_failed;        // what others appended may be lost
  std::optional<sys::IoError> directory_unsynced;  // the rename may not survive a power loss
  bool carried = false;           // lines others appended were carried into the new file
  bool writer_left = false;       // a writer still held the old file when the wait ended
  bool changed_in_place = false;  // the old file was changed in place or cut short meanwhile
  bool replaced = false;          // the path led to another program's file at the end
  // For making the change again from the old file as it was left:
  uint64_t read_length = 0;  // the bytes of the old file the twin was made from
  uint64_t made_length = 0;  // what the twin held before lines were carried into it
  uint64_t seen_length = 0;  // the bytes of the old file read in all
  struct stat new_file = {};  // the file renamed into place
  sys::Fd old_file;          // the old file, kept open when it changed in place
};

// Commits `rewrite`, made from the bytes `read` of the file open as
// `read_fd`. Just before the rename, under the caller's lock, the file must
// be the same inode, its first read.length() bytes as read (they are read
// again), and past them only what is carried: whole lines, each added to the
// twin once. After the rename, what still reaches the old file through a
// descriptor opened before is appended to the new one until no writer has
// the old file open (or, where that cannot be told, until it stays quiet),
// for at most two seconds; then the old file is checked once more for a
// change in place, and the path for a file put there by someone else.
std::expected<AfterRename, CommitRefused> commit_among_writers(sys::Rewrite& rewrite, sys::Fd read_fd,
                                                               ReadRecord& read);

// A line as the drop rule sees it: without its line feed and the carriage
// returns before it.
using DropRule = std::function<bool(std::string_view body)>;

// A line the rewrite left out: where it began in the old file, and its bytes
// with its line ending.
struct DroppedLine {
  uint64_t offset = 0;
  std::string text;
};

// After a commit whose old file was changed in place once it had been
// compared for the last time (an editor that had it open wrote on), the new
// file lacks that change. This makes the change again from the old file as
// it is now: its first read_length bytes without the lines `drops` picks,
// then all the new file gained since the rename, committed as above. Only
// while the old file still holds at least what was read with the lines
// where they were (an edit of the same length), and while the new file is
// still what the commit made of `read` (the `dropped` lines put back where
// they were, it is the old file as read), grown at most: an edit of the new
// file would be undone. nullopt otherwise, and when the new file is no
// longer at the path.
std::expected<std::optional<AfterRename>, CommitRefused> redo_from_old(const std::filesystem::path& target,
                                                                       AfterRename& after, const DropRule& drops,
                                                                       ReadRecord& read,
                                                                       std::span<const DroppedLine> dropped);

}  // namespace ostlink
