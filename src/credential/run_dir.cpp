// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "credential/run_dir.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fd.hpp"

namespace ostlink::credential {
namespace {

namespace fs = std::filesystem;

// What the lock file is called until it is locked.
constexpr std::string_view kPendingLockName = "run.lock.new";
// A run names its lock file within moments of making its directory, and no
// window lasts longer than 600 seconds; a directory this old without its lock
// file is one whose run was killed in between, never one still starting.
constexpr int64_t kNoLockAgeSeconds = 15 * 60;

struct OpenedDir {
  sys::Fd parent;
  sys::Fd dir;
  struct stat st;
};

// The run's directory opened without following a link in its own name; the
// error is the errno that stopped it.
std::expected<OpenedDir, int> open_run_dir(const fs::path& socket) {
  const fs::path dir = socket.parent_path();
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  auto parent_fd = sys::open(parent.string(), O_RDONLY | O_DIRECTORY);
  if (!parent_fd) return std::unexpected(parent_fd.error().code);
  auto dir_fd = sys::open_at(parent_fd->get(), dir.filename().string(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir_fd) return std::unexpected(dir_fd.error().code);
  auto st = sys::fstat(dir_fd->get());
  if (!st) return std::unexpected(st.error().code);
  return OpenedDir{std::move(*parent_fd), std::move(*dir_fd), *st};
}

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

enum class LockProbe { Free, Held, Missing, Foreign, Unknown };

struct LockState {
  LockProbe probe;
  std::optional<sys::FileLock> lock;  // held by us when probe is Free
  time_t expiry = 0;                  // the lock file's modification time
};

// The lock file is judged on the descriptor before its lock is trusted: a
// link or someone else's file there says nothing about our run.
LockState probe_lock(int dir_fd) {
  auto fd = sys::open_at(dir_fd, std::string(kRunLockName), O_RDWR | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    if (fd.error().code == ENOENT) return {LockProbe::Missing, std::nullopt};
    if (fd.error().code == ELOOP) return {LockProbe::Foreign, std::nullopt};
    return {LockProbe::Unknown, std::nullopt};
  }
  auto st = sys::fstat(fd->get());
  if (!st) return {LockProbe::Unknown, std::nullopt};
  if (!S_ISREG(st->st_mode) || !owned_by_us(*st)) return {LockProbe::Foreign, std::nullopt};
  auto lock = sys::FileLock::try_acquire(std::move(*fd));
  if (!lock) return {LockProbe::Unknown, std::nullopt};
  if (!*lock) return {LockProbe::Held, std::nullopt};
  return {LockProbe::Free, std::move(*lock), st->st_mtime};
}

void unlink_ours(int dir_fd, std::string_view name, mode_t type) {
  const std::string n(name);
  struct stat st;
  if (::fstatat(dir_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if ((st.st_mode & S_IFMT) != type || !owned_by_us(st)) return;
  (void)::unlinkat(dir_fd, n.c_str(), 0);
}

}  // namespace

Result<RunDir> RunDir::create(const fs::path& parent) {
  // A TMPDIR too long for a socket address moves the directory to /tmp,
  // which is just as private: the directory is ours and mode 0700 either way.
  auto dir = sys::TempDir::create_for_socket(parent, kRunDirPrefix, kSocketName);
  if (!dir) return std::unexpected(dir.error());
  const auto pending = dir->path() / kPendingLockName;
  auto fd = sys::open(pending.string(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return std::unexpected(fd.error().about(fmt::format("cannot create {}", pending.string())));
  auto lock = sys::FileLock::try_acquire(std::move(*fd));
  if (!lock) return std::unexpected(lock.error().about(fmt::format("cannot lock {}", pending.string())));
  // Nobody else can know the new name yet, let alone hold its lock.
  if (!*lock) return message_error("the run's lock file is already locked");
  // The lock stays with the open file through the rename.
  const auto named = dir->path() / kRunLockName;
  if (::rename(pending.c_str(), named.c_str()) != 0) {
    return std::unexpected(sys::IoError::last().about(fmt::format("cannot rename {} to {}", pending.string(),
                                                                  named.string())));
  }
  return RunDir(std::move(**lock), std::move(*dir));
}

void RunDir::remove() {
  if (dir_.path().empty()) return;  // removed already, or moved from
  // Renamed in one step before it is emptied, so that a run killed half-way
  // does not leave a directory that looks like one still in use.
  (void)dir_.rename_to(dir_.path().string() + std::string(kEndedSuffix));
  dir_.remove();
}

Result<void> RunDir::set_expiry(int64_t unix_seconds) {
  const struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
  const auto lock = path() / kRunLockName;
  if (::utimensat(AT_FDCWD, lock.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(sys::IoError::last().about(fmt::format("cannot set the time of {}", lock.string())));
  }
  return {};
}

RunState run_state(const fs::path& socket) {
  auto dir = open_run_dir(socket);
  if (!dir) {
    // Gone, replaced by a link or a file, or closed to us: whoever may listen
    // there now is not the run that wrote the line.
    const int e = dir.error();
    const bool ended = e == ENOENT || e == ENOTDIR || e == ELOOP || e == EACCES;
    return ended ? RunState::Ended : RunState::Live;
  }
  if (!S_ISDIR(dir->st.st_mode) || !owned_by_us(dir->st)) return RunState::Ended;
  switch (probe_lock(dir->dir.get()).probe) {
    case LockProbe::Held:
    case LockProbe::Unknown:
      return RunState::Live;
    case LockProbe::Free:
    case LockProbe::Missing:
    case LockProbe::Foreign:
      break;
  }
  return RunState::Ended;
}

bool remove_ended_run_dir(const fs::path& socket, std::optional<int64_t> expired_before) {
  const fs::path dir = socket.parent_path();
  if (socket.filename() != kSocketName || !dir.filename().string().starts_with(kRunDirPrefix)) return false;
  auto opened = open_run_dir(socket);
  if (!opened) return false;
  const auto& st = opened->st;
  if (!S_ISDIR(st.st_mode) || !owned_by_us(st) || (st.st_mode & 07777) != 0700) return false;
  // Only a free lock (kept until the directory is gone) or none at all: held
  // means the run lives after all.
  const int dir_fd = opened->dir.get();
  const auto lock = probe_lock(dir_fd);
  if (lock.probe != LockProbe::Free && lock.probe != LockProbe::Missing) return false;
  // Its lock file is named only once it is locked, so a free one cannot
  // belong to a run still starting up; one without it must be older than any
  // start-up can take. The directory's modification time says when an entry
  // was last made in it, and nobody but us can make one there or set it.
  if (expired_before) {
    const bool expired = lock.probe == LockProbe::Free && lock.expiry < *expired_before;
    const bool abandoned =
        lock.probe == LockProbe::Missing && static_cast<int64_t>(st.st_mtime) + kNoLockAgeSeconds < *expired_before;
    if (!expired && !abandoned) return false;
  }
  unlink_ours(dir_fd, kSocketName, S_IFSOCK);
  unlink_ours(dir_fd, kRunLockName, S_IFREG);
  unlink_ours(dir_fd, kPendingLockName, S_IFREG);
  return ::unlinkat(opened->parent.get(), dir.filename().c_str(), AT_REMOVEDIR) == 0;
}

size_t remove_expired_run_dirs(const fs::path& parent, int64_t now) {
  std::error_code ec;
  std::vector<fs::path> candidates;
  std::vector<fs::path> ended;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string_view random = std::string_view(name).substr(std::min(name.size(), kRunDirPrefix.size()));
    const bool was_ended = random.ends_with(kEndedSuffix);
    if (was_ended) random.remove_suffix(kEndedSuffix.size());
    if (name.starts_with(kRunDirPrefix) && random.size() == 6 &&
        std::ranges::all_of(random, [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
      (was_ended ? ended : candidates).push_back(it->path() / kSocketName);
    }
  }
  size_t removed = 0;
  for (const auto& socket : candidates) removed += remove_ended_run_dir(socket, now) ? 1 : 0;
  for (const auto& socket : ended) removed += remove_ended_run_dir(socket) ? 1 : 0;
  return removed;
}

}  // namespace ostlink::credential
