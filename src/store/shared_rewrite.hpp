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
#include "sys/open_writers.hpp"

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

  // Asked for before the first byte is read, on the descriptor that reads
  // (read-only): while nobody breaks it, nobody has written the file since,
  // and the compare before the rename is not needed.
  void lease_from_start(int fd) {
    if (length_ == 0) (void)sys::ReadLease::take(fd, lease_);
  }
  // Given back as soon as somebody wants to write: they wait while it is held.
  void yield_lease_if_wanted() {
    if (lease_.held() && lease_.broken()) lease_.release();
  }
  sys::ReadLease& lease() { return lease_; }

 private:
  sys::Sha256 digest_;
  uint64_t length_ = 0;
  sys::ReadLease lease_;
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
  std::optional<sys::Sha256Value> read_digest;  // and their digest
  uint64_t made_length = 0;  // what the twin held before lines were carried into it
  uint64_t seen_length = 0;  // the bytes of the old file read in all
  struct stat new_file = {};  // the file renamed into place
  sys::Fd old_file;          // the old file, kept open when it changed in place
};

// Commits `rewrite`, made from the bytes `read` of the file open as
// `read_fd`. Just before the rename, under the caller's lock, the file must
// be the same inode, its first read.length() bytes as read (they are read
// again), and past them only what is carried: whole lines, each added to the
// twin once. Where the system grants leases, that last compare and the
// rename are made holding one, so nobody can have written the old file in
// between without being seen. After the rename, what still reaches the old file through a
// descriptor opened before is appended to the new one until no writer has
// the old file open (or, where that cannot be told, until it stays quiet),
// for at most two seconds; then the old file is checked once more for a
// change in place, and the path for a file put there by someone else.
std::expected<AfterRename, CommitRefused> commit_among_writers(sys::Rewrite& rewrite, sys::Fd read_fd,
                                                               ReadRecord& read);

}  // namespace ostlink
