// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The private directory of one serve run: its socket, and a lock file that the
// run holds locked for its whole life. The kernel drops that lock however the
// process ends (kill -9 included), so a later run can tell a live pairing
// window from one whose owner is gone without trusting a pid or a clock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "sys/file_lock.hpp"
#include "sys/temp_dir.hpp"

namespace ostlink::credential {

inline constexpr std::string_view kRunDirPrefix = "ostlink-";
inline constexpr std::string_view kSocketName = "exchange.sock";
inline constexpr std::string_view kRunLockName = "run.lock";
// Added to the directory's name when its run starts removing it: a run killed
// while emptying its directory leaves one that says so, and any later run
// may finish the job.
inline constexpr std::string_view kEndedSuffix = ".ended";

class RunDir {
 public:
  // A new directory in `parent` (mode 0700, random name) with its lock file.
  // The lock file gets its name only once it is locked, so a run.lock that
  // can be taken always belongs to a run that is gone, never to one starting.
  static Result<RunDir> create(const std::filesystem::path& parent);
  RunDir(RunDir&&) noexcept = default;
  RunDir& operator=(RunDir&&) = delete;
  ~RunDir() { remove(); }

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path socket_path() const { return dir_.path() / kSocketName; }
  // Records when the run's credential expires (as the lock file's time), so
  // that once the run is dead and that time has passed, any run can remove
  // the directory: no line anywhere can still be accepted for it then.
  Result<void> set_expiry(int64_t unix_seconds);
  // Removes the directory now, renamed with kEndedSuffix first; the lock is
  // given back with the object, so the run counts as alive until its line
  // and its directory are gone.
  void remove();

 private:
  RunDir(sys::FileLock lock, sys::TempDir dir) : lock_(std::move(lock)), dir_(std::move(dir)) {}
  sys::FileLock lock_;  // declared first, so it outlives the directory
  sys::TempDir dir_;
};

enum class RunState { Live, Ended };

// Whether the run listening on `socket` is still alive. Ended when its
// directory is gone, is not a real directory of ours, has no lock file of ours,
// or its lock can be taken. Live otherwise, and also whenever that cannot be
// told, so a window in use is never taken for a dead one.
RunState run_state(const std::filesystem::path& socket);

// Removes the directory of an ended run, only when it is provably one of ours:
// named like ours, a real directory (not followed through a link), owned by
// us, mode 0700, its lock free. Only the entries a run makes there are
// removed; anything else keeps the directory. With `expired_before`, also
// only when it has a lock file and its recorded expiry is before that time,
// or when it has none (a run killed before naming it) and was last changed
// more than 15 minutes before that time. Returns whether it is gone.
bool remove_ended_run_dir(const std::filesystem::path& socket,
                          std::optional<int64_t> expired_before = std::nullopt);

// Directories in `parent` of runs that died after their line was taken out,
// or before they wrote one: no line names them any more, but one in another
// authorized_keys file might, so they go only once their expiry has passed.
// Also those a run died while removing (kEndedSuffix): nothing can reach them
// under that name. Returns how many were removed.
size_t remove_expired_run_dirs(const std::filesystem::path& parent, int64_t now);

}  // namespace ostlink::credential
