// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Every access to the account's authorized_keys file. The file decides who may
// log in, so: every change happens under an exclusive lock on a lock file
// beside it, nothing follows a symbolic link in the last component, the file
// must be a regular file owned by us, appends are fsynced, and removals
// rewrite the file beside itself and rename it into place.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "keys/key_line.hpp"
#include "keys/sshd_rules.hpp"

namespace ostlink {

// More than any account's keys: a file past it is refused instead of read
// into memory whole.
inline constexpr size_t kMaxAuthorizedKeysBytes = size_t{64} << 20;

// $HOME/.ssh/authorized_keys; `home` is the HOME variable as read at start-up.
Result<std::filesystem::path> default_authorized_keys_path(const std::optional<std::string>& home);

using keys::entry_key_identity;

// Appends `entry` unless a line with the same key identity exists; returns
// already_present.
Result<bool> add_authorized_key(const std::filesystem::path& path, std::string_view entry);

// What adding found. A key counts as present only on a line sshd accepts
// now (options it takes, not expired); a key found only on lines sshd
// refuses is appended. `restricted` names what limits the accepting line
// ("a forced command", "from="), empty when nothing does.
struct AddOutcome {
  bool already_present = false;
  std::string restricted;
};
// `rules` are those of the sshd that reads the file.
Result<AddOutcome> add_authorized_key_noting(const std::filesystem::path& path, std::string_view entry,
                                             const keys::SshdRules& rules = {});

// Picks, under the store lock, the lines an add takes out first; it is given
// each line without its line ending.
using LineFilter = std::function<bool(std::string_view line)>;

// Like the above, but first takes out every line `drop` picks, in the same
// hold of the lock; when it picks any, the file is rewritten beside itself
// instead of appended to.
Result<bool> add_authorized_key(const std::filesystem::path& path, std::string_view entry,
                                const LineFilter& drop);

// Judges, under the lock, what a removal would leave: it is shown every line
// kept (without its line ending), then asked; an error refuses the removal
// and nothing is written.
class RemovalGuard {
 public:
  virtual ~RemovalGuard() = default;
  virtual void keep(std::string_view line) = 0;
  // Each line that would go, in file order.
  virtual void drop(std::string_view /*line*/) {}
  // The file is read afresh (another program changed it meanwhile): what
  // was shown before no longer counts.
  virtual void restart() {}
  virtual Result<void> verdict() = 0;
  // Whether keep() or verdict() may wait on something outside (sshd's
  // answer, another writer): then the file is not held against writers
  // while it is read.
  virtual bool may_wait() const { return false; }
};

// Drops every line holding one of the key identities, keeping every other
// byte; returns how many lines went. The file is not written when none did.
Result<size_t> remove_key_lines(const std::filesystem::path& path, std::span<const std::string> identities,
                                RemovalGuard* guard = nullptr);

// The same for every line `picks` chooses (it is given each line without
// its line ending), whatever key it holds.
Result<size_t> remove_lines(const std::filesystem::path& path, const LineFilter& picks,
                            RemovalGuard* guard = nullptr);

// A line this process added and must take out again. Destroying it while still
// installed tries the removal once more and warns on standard error.
class InstalledEntry {
 public:
  InstalledEntry(std::filesystem::path path, std::string entry)
      : path_(std::move(path)), entry_(std::move(entry)) {}
  InstalledEntry(InstalledEntry&& other) noexcept;
  InstalledEntry& operator=(InstalledEntry&&) = delete;
  InstalledEntry(const InstalledEntry&) = delete;
  ~InstalledEntry();

  // Drops every line with the entry's key identity. Clears the installed flag
  // only on success, so a later call tries again.
  Result<void> remove();
  bool installed() const { return installed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string entry_;
  bool installed_ = true;
};

}  // namespace ostlink
