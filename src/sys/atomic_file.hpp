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
#include <span>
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
//
// The steps of commit() are there one by one too, for a caller that must
// check the target between them (other programs may write it meanwhile).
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

  // Writes out what the buffer holds and flushes the twin to stable storage.
  std::expected<void, IoError> sync();
  // Opens the twin again for appending (closing it first unless close()
  // did): from the rename on, others append to it too, and what is written
  // here must land at its end as theirs do. Fails if the name no longer leads
  // to the file this rewrite made.
  std::expected<void, IoError> reopen_appending();
  // Renames the twin over the target, then flushes the directory. A failed
  // flush is returned as the error, but renamed() is true from then on.
  std::expected<void, IoError> rename_into_place();
  // Whether the rename happened: from then on the target is the new file.
  bool renamed() const { return renamed_; }
  // Whether the twin is empty or ends in a line feed.
  bool ends_line() const { return ends_line_; }
  // The twin's descriptor once the buffer is written out (sync() or
  // reopen_appending()); written to directly, bypassing the buffer.
  int fd() const { return fd_.get(); }
  std::expected<void, IoError> close() { return fd_.close(); }
  const std::filesystem::path& twin() const { return twin_; }
  const std::filesystem::path& target() const { return target_; }
  // Notes that bytes written through fd() ended the twin in a line feed or not.
  void wrote_directly(std::string_view data) {
    if (!data.empty()) ends_line_ = data.back() == '\n';
  }

 private:
  Rewrite(std::filesystem::path target, std::filesystem::path twin, Fd fd);
  std::expected<void, IoError> flush();

  std::filesystem::path target_;
  std::filesystem::path twin_;
  Fd fd_;
  struct stat made_ = {};  // the twin as it was created
  std::string buffer_;
  bool ends_line_ = true;  // the twin is empty or ends in a line feed
  bool renamed_ = false;
};

// One pread() of at most buf.size() bytes at `offset`, retried on EINTR; 0
// means the file ends there.
std::expected<size_t, IoError> read_some_at(int fd, std::span<char> buf, uint64_t offset);

// Replaces `target` with `contents` in one Rewrite.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, std::string_view contents,
                                          mode_t mode, const TempNameSource& next_name = {});

// Removes the twins of `target` that a rewrite killed before its rename left
// behind: only names of twin_prefix's shape that are regular files of ours,
// never a link. The caller holds the lock that every rewrite of `target`
// takes, so no twin in use can be among them. Returns how many were removed.
std::expected<size_t, IoError> remove_stale_twins(const std::filesystem::path& target);

}  // namespace ostlink::sys
