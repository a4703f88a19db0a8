// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/acting_account.hpp"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "protocol/terminal_text.hpp"
#include "sys/account.hpp"

namespace ostlink::sshd {
namespace {

ActingAccount from_entry(const sys::AccountEntry& entry) {
  return {entry.name, std::nullopt, entry.home, entry.uid, entry.gid};
}

std::string name_of(uid_t uid) {
  auto entry = sys::look_up_account(uid);
  if (entry && *entry) return (*entry)->name;
  return fmt::format("uid {}", uid);
}

}  // namespace

Result<ActingAccount> choose_account(const std::optional<std::string>& user) {
  auto self = sys::look_up_account(::geteuid());
  if (!self) return std::unexpected(AppError(self.error().about("cannot read the user database")));
  if (!*self) {
    return message_error(fmt::format("the effective user (uid {}) has no entry in the user database", ::geteuid()));
  }
  if (!user || *user == (*self)->name) return from_entry(**self);
  const std::string shown = protocol::visible_controls(*user);
  if (::geteuid() != 0) {
    return message_error(fmt::format("only root can act for another account: run ostlink as {} instead of --user",
                                     shown));
  }
  auto other = sys::look_up_account(*user);
  if (!other) return std::unexpected(AppError(other.error().about("cannot read the user database")));
  if (!*other) return message_error(fmt::format("no account named {} in the user database", shown));
  auto acting = from_entry(**other);
  if (acting.uid != 0) acting.by = (*self)->name;
  return acting;
}

Result<void> act_as(const ActingAccount& acting) {
  if (!acting.by) return {};
  sys::AccountEntry entry{acting.account, acting.uid, acting.gid, acting.home};
  if (auto b = sys::become_account(entry); !b) {
    return std::unexpected(AppError(b.error().about(fmt::format("cannot act as {}", acting.account))));
  }
  return {};
}

Result<void> check_not_foreign(const std::filesystem::path& file) {
  if (::geteuid() != 0) return {};
  // A file not there yet, or one that cannot be looked at, is left to the
  // checks that follow (StrictModes names a directory of another account).
  // root's own file below a directory another account controls is refused
  // too: that account could swap the path under root between check and
  // rewrite, or race the twin written beside the file.
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  std::filesystem::path judged = file;
  std::error_code ec;
  auto directory = std::filesystem::absolute(file, ec).parent_path();
  while (st.st_uid == 0 && !directory.empty()) {
    if (::lstat(directory.c_str(), &st) != 0) return {};
    judged = directory;
    if (directory == directory.root_path()) break;
    directory = directory.parent_path();
  }
  if (st.st_uid == 0) return {};
  const std::string owner = name_of(st.st_uid);
  return message_error(fmt::format("{} belongs to {}: run with --user {}",
                                   protocol::visible_controls(judged.string()), protocol::visible_controls(owner),
                                   protocol::visible_controls(owner)));
}

}  // namespace ostlink::sshd
