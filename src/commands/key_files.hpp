// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The files list and remove work on: every file sshd reads for the account,
// in sshd's order, as sshd's view of the account names them (or the one
// file --authorized-keys names), read as the account itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "cli/cli.hpp"
#include "sshd/account_view.hpp"
#include "sshd/acting_account.hpp"
#include "store/key_list.hpp"
#include "sys/fd.hpp"

namespace ostlink {

struct KeyFiles {
  sshd::ActingAccount acting;
  sshd::AccountView view;
  // What list shows and remove changes: the named file alone, or every file
  // sshd reads.
  std::vector<std::filesystem::path> files;
  // Every file a way in may lie in: the above and what sshd reads.
  std::vector<std::filesystem::path> read;
  bool named = false;  // --authorized-keys
};

// Learns the view (as root, when root runs), then becomes the account named
// by --user; root without --user is refused another account's file.
Result<KeyFiles> key_files(const std::optional<std::filesystem::path>& named, const SshdChoice& choice,
                           const Environment& env);

// The file as it is now, without a lock: reading never blocks a writer, and
// each writer replaces the file whole.
Result<std::string> read_key_file(const std::filesystem::path& path);

// The file as rows, read a line at a time: memory stays a small multiple of
// the longest line, however many lines there are or match.
Result<void> for_each_file_row(const std::filesystem::path& path, uint64_t now,
                               std::optional<std::string_view> client,
                               const std::function<bool(const KeyRow&)>& visit, const keys::SshdRules& rules = {},
                               const LinePick& pick = {});

// The same in steps, for reading one open file more than once: opened and
// checked, then read from its start each time, a line (without its line
// feed) or a row at a time.
Result<sys::Fd> open_key_file(const std::filesystem::path& path);
Result<void> for_each_line(int fd, const std::filesystem::path& path,
                           const std::function<bool(std::string_view line)>& visit);
Result<void> for_each_row_of(int fd, const std::filesystem::path& path, uint64_t now,
                             std::optional<std::string_view> client,
                             const std::function<bool(const KeyRow&)>& visit, const keys::SshdRules& rules = {},
                             const LinePick& pick = {});

// Whether opening failed because the file is not there: such a file of
// sshd's list is skipped without a word.
bool is_missing(const AppError& error);

}  // namespace ostlink
