// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/account.hpp"

#include <cerrno>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

namespace ostlink::sys {
namespace {

// What getpwuid_r may say for "there is no such entry", besides finding none.
bool means_no_entry(int rc) { return rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM; }

// Runs one of the reentrant lookups until it gives an answer. The strings in the passwd it fills
// point into `buf`, so both live here across the retries, and `look_up` takes the buffer by
// reference to see its current size on each turn.
template <class LookUp>
std::expected<std::optional<AccountEntry>, IoError> look_up_with(LookUp look_up) {
  std::vector<char> buf(1024);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    const int rc = look_up(&entry, buf, &found);
    // Starting at 1024 bytes, ten doublings reach 1048576; ERANGE at that size falls through to
    // the error below, so the buffer cannot grow without end.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == EINTR) continue;
    if (rc == ERANGE) return std::unexpected(IoError::custom("an entry is larger than 1 MiB"));
    // A null result alone does not tell a missing entry from a failed lookup; the return code
    // does. EIO, for one, becomes an error.
    if (found == nullptr || found->pw_name == nullptr) {
      if (means_no_entry(rc)) return std::optional<AccountEntry>();
      return std::unexpected(IoError::from_errno(rc));
    }
    // Copied out before `buf` goes away. A null home directory becomes an empty path, which
    // effective_user_home() reports as none.
    return AccountEntry{found->pw_name, found->pw_uid, found->pw_gid, found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace

std::expected<std::optional<AccountEntry>, IoError> look_up_account(const std::string& name) {
  return look_up_with([&](passwd* entry, std::vector<char>& buf, passwd** found) {
    return ::getpwnam_r(name.c_str(), entry, buf.data(), buf.size(), found);
  });
}

std::expected<std::optional<AccountEntry>, IoError> look_up_account(uid_t uid) {
  return look_up_with([&](passwd* entry, std::vector<char>& buf, passwd** found) {
    return ::getpwuid_r(uid, entry, buf.data(), buf.size(), found);
  });
}

namespace {

// The effective user's own entry: the name sshd knows it by, and its home.
std::expected<std::optional<AccountEntry>, IoError> look_up_effective_entry() { return look_up_account(::geteuid()); }

// Folds a failed lookup into nullopt, the same as no entry; look_up_effective_user_name() bypasses
// this helper to keep the two apart.
std::optional<AccountEntry> effective_entry() {
  auto entry = look_up_effective_entry();
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

}  // namespace

std::optional<std::string> effective_user_name() {
  auto entry = effective_entry();
  if (!entry) return std::nullopt;
  return entry->name;
}

std::expected<std::optional<std::string>, IoError> look_up_effective_user_name() {
  auto entry = look_up_effective_entry();
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<std::string>();
  return std::optional<std::string>((*entry)->name);
}

std::optional<std::filesystem::path> effective_user_home() {
  auto entry = effective_entry();
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

std::expected<void, IoError> become_account(const AccountEntry& account) {
  // Groups first: once the uid is given up, they can no longer be changed.
  if (::initgroups(account.name.c_str(), account.gid) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::setgid(account.gid) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::setuid(account.uid) != 0) return std::unexpected(IoError::from_errno(errno));
  if (::geteuid() != account.uid || ::getuid() != account.uid || ::getegid() != account.gid ||
      ::getgid() != account.gid) {
    return std::unexpected(IoError::custom("the switch of user did not take"));
  }
  // Root is left out because the call rightly succeeds there. No error return undoes the steps
  // before it, so after a failure the process may be partly switched, and after this one it is
  // root again.
  if (account.uid != 0 && ::setuid(0) == 0) return std::unexpected(IoError::custom("root could be regained"));
  return {};
}

}  // namespace ostlink::sys
