// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Taking a pairing window's line out again, also when the disk is full.
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "keys/key_line.hpp"
#include "store/authorized_keys.hpp"
#include "store/key_file.hpp"

namespace ostlink {
namespace {

using namespace store_file;

// Cuts `entry`'s line off the end of the file, when it is the file's last
// line and the only one of its key. True when the line is gone.
bool take_back_last_line(const fs::path& path, std::string_view entry, const std::string& identity) {
  auto matcher = keys::IdentityMatcher::for_entry(identity);
  if (!matcher || !parent_dir(path)) return false;
  auto lock = lock_store(path);
  if (!lock) return false;
  auto cut = [&]() -> bool {
    auto file = open_checked(path, O_RDWR, 0);
    if (!file) return false;
    KeyFileReader reader(file->fd.get(), path);
    size_t holding = 0;
    uint64_t last_at = 0;
    std::string last;
    for (;;) {
      auto line = reader.next();
      if (!line) return false;
      if (!*line) break;
      if (matcher->matches((*line)->body)) {
        ++holding;
        last_at = (*line)->offset;
        last = std::string((*line)->text);
      }
    }
    if (holding == 0) return true;
    if (holding != 1 || last != std::string(entry) + '\n' || last_at + last.size() != reader.end()) return false;
    auto st = sys::fstat(file->fd.get());
    if (!st || static_cast<uint64_t>(st->st_size) != reader.end()) return false;
    if (::ftruncate(file->fd.get(), static_cast<off_t>(last_at)) != 0) return false;
    if (auto r = sys::fsync(file->fd.get()); !r) warn_unconfirmed(path, r.error());
    return true;
  };
  return unlock_after(path, std::move(*lock), Result<bool>(cut())).value_or(false);
}

}  // namespace

InstalledEntry::InstalledEntry(InstalledEntry&& other) noexcept
    : path_(std::move(other.path_)),
      entry_(std::move(other.entry_)),
      installed_(std::exchange(other.installed_, false)) {}

InstalledEntry::~InstalledEntry() {
  if (!installed_) return;
  // Runs while unwinding from any error, so it must not throw; the warning is
  // all the user can still be given.
  try {
    if (auto r = remove(); !r) {
      sys::warn(fmt::format("could not remove temporary pairing key from {}: {}", path_.string(), r.error().text()));
    }
  } catch (...) {
  }
}


Result<void> InstalledEntry::remove() {
  if (!installed_) return {};
  auto identity = entry_key_identity(entry_);
  if (!identity) return std::unexpected(identity.error());
  auto removed = remove_key_lines(path_, std::span(&*identity, 1));
  // A rewrite needs room for a whole copy; a full disk has none. The line
  // is then cut off the file's end instead, which needs no room, as long as
  // it is still the last line and nothing after it is anybody else's.
  if (!removed && !take_back_last_line(path_, entry_, *identity)) return std::unexpected(removed.error());
  installed_ = false;
  return {};
}

}  // namespace ostlink
