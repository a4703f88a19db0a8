// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Changes to a file that land whole or not at all: an append that is cut back
// when it fails part-way, and a rewrite made beside the file and renamed over
// it, so a reader (sshd) only ever sees the old or the new complete file.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "sys/fd.hpp"
#include "sys/io_error.hpp"

namespace ostlink::sys {

// Writes `data` to a descriptor opened with O_APPEND and flushes it. When a
// write or the flush fails (a full disk, a file-size limit), the file is cut
// back to its size before the call, so no partial line is left behind, and
// the original error is returned. Others append without a lock, so it is cut
// back only while everything past that size is ours; after anybody else's
// line it is left alone. When every byte was written and only the flush
// failed, but the file is not cut back, the data is in the file for every
// reader to see: with `unconfirmed` given, that is success, and the flush's
// error is put there for the caller to warn with.
std::expected<void, IoError> append_whole(int fd, std::string_view data,
                                          std::optional<IoError>* unconfirmed = nullptr);

// How append_whole writes and flushes: adds to `written` each byte it wrote.
// A test stands in for it to fail the way a full disk does.
using AppendStep = std::function<std::expected<void, IoError>(int fd, std::string_view data, size_t& written)>;
std::expected<void, IoError> append_whole(int fd, std::string_view data, std::optional<IoError>* unconfirmed,
                                          const AppendStep& step);

// Gives the name of the next temporary file to try.
using TempNameSource = std::function<std::expected<std::string, IoError>()>;

// `prefix` followed by six random letters and digits.
std::expected<std::string, IoError> random_temp_name(std::string_view prefix = ".tmp");

// The temporary twins of `target` are named this prefix and six random
// letters and digits (".authorized_keys.ostlink-Ab12Cd"), so that a leftover
// can be told from anybody else's file.
std::string twin_prefix(const std::filesystem::path& target);

// A replacement of `target` being written: a temporary twin in the same
// directory (exclusive, 0600, then given permission bits `mode`), filled a
// piece at a time through a buffer, so a file of any length is never held
// whole. commit() flushes it, renames it over the target and flushes the
// directory. Until then the target is untouched, and a rewrite dropped
// uncommitted (or whose commit failed) removes its twin. A name that keeps
// colliding ends in "too many temporary files exist". Without `next_name`
// the twin is named after twin_prefix.
class Rewrite {
 public:
  static std::expected<Rewrite, IoError> begin(const std::filesystem::path& target, mode_t mode,
                                               const TempNameSource& next_name = {});
  Rewrite(Rewrite&& other) noexcept;
  Rewrite& operator=(Rewrite&&) = delete;
  ~Rewrite();

  std::expected<void, IoError> write(std::string_view data);
  // Copies `length` bytes of `fd` from `offset` on, leaving its file
  // position alone; the file ending sooner is an error.
  std::expected<void, IoError> copy(int fd, uint64_t offset, uint64_t length);
  std::expected<void, IoError> commit();
  // Whether commit() got as far as the rename: from then on the target is the
  // new file, whatever commit() went on to report.
  bool renamed() const { return renamed_; }
  // Once renamed, what a failed commit(Source) means: carrying what others
  // appended to the old file failed (their lines may be lost), or only the
  // directory's flush did (the new name may not survive a power loss). The
  // carry goes on past a failed flush; that error is kept here either way.
  bool carry_failed() const { return carry_failed_; }
  const std::optional<IoError>& directory_unsynced() const { return directory_unsynced_; }

  // The target as the rewrite read it: its descriptor, how many bytes of it
  // the twin was made from, and its status once they were read.
  struct Source {
    Fd fd;
    uint64_t length = 0;
    struct stat read = {};
    // The last bytes before `length` as they were read (see bytes_before):
    // a file rewritten in place and made longer keeps its inode and only
    // grows, and these are what tells it from an append.
    std::string end = {};
  };

  // Up to 4 KiB of `fd` just before `length`, for Source::end.
  static std::expected<std::string, IoError> bytes_before(int fd, uint64_t length);

  // commit() for a twin made from `source`, without losing what other
  // programs append to the target meanwhile (they take no lock). Just before
  // the rename, the target must still be the file that was read (same inode,
  // no shorter, and unchanged in place when its size is the same), else the
  // commit fails and nothing is written; what was appended past `length` is
  // carried into the twin. After the rename, whatever still reaches the old
  // file, through a descriptor opened before, is appended to the new one
  // until no writer has the old file open (or, where that cannot be told,
  // until it stays quiet), for at most two seconds. Only whole lines are
  // carried while a writer may still finish one: a line being written is
  // added whole once it is, never torn around another writer's line, and
  // never twice; and when the twin itself ends in half a line while a writer
  // has the file open, the rename waits a moment for the rest. A writer
  // still holding the old file when the wait ends is warned about: what it
  // writes from then on is lost. `source.fd` is closed by the commit.
  std::expected<void, IoError> commit(Source source);

 private:
  Rewrite(std::filesystem::path target, std::filesystem::path twin, Fd fd);
  std::expected<void, IoError> flush();
  std::expected<void, IoError> rename_into_place();

  std::filesystem::path target_;
  std::filesystem::path twin_;
  Fd fd_;
  std::string buffer_;
  bool ends_line_ = true;  // the twin is empty or ends in a line feed
  bool renamed_ = false;
  bool carry_failed_ = false;
  std::optional<IoError> directory_unsynced_;
};

// Replaces `target` with `contents` in one Rewrite.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name = {});

// Removes the twins of `target` that a rewrite killed before its rename left
// behind: only names of twin_prefix's shape that are regular files of ours,
// never a link. The caller holds the lock that every rewrite of `target`
// takes, so no twin in use can be among them. Returns how many were removed.
std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target);

}  // namespace ostlink::sys
