// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "store/authorized_keys.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "keys/key_line.hpp"
#include "keys/line_verdict.hpp"
#include "sys/atomic_file.hpp"
#include "sys/directory.hpp"
#include "sys/fd.hpp"
#include "sys/file_lock.hpp"
#include "sys/last_words.hpp"
#include "sys/line_reader.hpp"
#include "sys/ssh.hpp"

namespace ostlink {

namespace fs = std::filesystem;

namespace {

// Never follow a link planted in the last component, and never hang on a FIFO
// put where the file should be: what we judge is what we opened.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Far beyond any real file (sshd reads it line by line, each line at most
// 8 KiB); the bound only keeps a runaway file from exhausting memory.
constexpr size_t kMaxFileBytes = kMaxAuthorizedKeysBytes;

struct OpenFile {
  sys::Fd fd;
  struct stat st;
};

std::optional<fs::path> parent_dir(const fs::path& path) {
  if (path.empty() || path.relative_path().empty()) return std::nullopt;
  // A bare file name lives in the current directory.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

bool writes(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

// The lock file and authorized_keys itself must both be ours: a file someone
// else owns could be swapped or read under us.
Result<OpenFile> open_checked(const fs::path& path, int flags, mode_t mode) {
  auto fd = sys::open(path.string(), flags | kOpenFlags, mode);
  if (!fd) return std::unexpected(fd.error().about(fmt::format("cannot {} {}", writes(flags) ? "write" : "read", path.string())));
  auto st = sys::fstat(fd->get());
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return message_error("authorized_keys is not a regular file");
  if (st->st_uid != ::geteuid()) return message_error("authorized_keys is not owned by the current user.");
  return OpenFile{std::move(*fd), *st};
}

Result<fs::path> lock_path(const fs::path& path) {
  const auto parent = parent_dir(path);
  if (!parent) return message_error("authorized_keys has no parent");
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return message_error("authorized_keys has no file name");
  // g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string&&; appending says the same.
  return *parent / std::string(".").append(name.string()).append(".lock");
}

Result<sys::FileLock> lock_store(const fs::path& path) {
  auto lock_file = lock_path(path);
  if (!lock_file) return std::unexpected(lock_file.error());
  auto file = open_checked(*lock_file, O_RDWR | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto lock = sys::FileLock::acquire(std::move(file->fd));
  if (!lock) return std::unexpected(lock.error().about(fmt::format("cannot lock {}", lock_file->string())));
  return std::move(*lock);
}

// The lock is given back on every path. Giving it back is not part of the
// change: once the change is made (or found unneeded) it stands, and a
// failing unlock or close only earns a warning; closing the descriptor ends
// the lock whatever the unlock said. An error of the operation itself
// outranks one from unlocking.
template <class T>
Result<T> unlock_after(const fs::path& path, sys::FileLock lock, Result<T> result) {
  auto unlocked = lock.unlock();
  if (result && !unlocked) {
    const auto lock_file = lock_path(path);
    sys::warn(fmt::format("what was done to {} stands, but releasing the lock {} failed: {}", path.string(),
                          lock_file ? lock_file->string() : std::string("beside it"), unlocked.error().text()));
  }
  return result;
}

// What a change that is made but not known to be on stable storage tells the
// person.
void warn_unconfirmed(const fs::path& what, const sys::IoError& error) {
  sys::warn(fmt::format("the change is made, but it may not survive a power loss: fsync of {} failed: {}",
                        what.string(), error.text()));
}

// The file read a line at a time, the whole no larger than the bound: memory
// stays small whatever the length.
class KeyFileReader {
 public:
  struct Line {
    std::string_view text;  // with its line ending
    std::string_view body;  // without it
    uint64_t offset;        // where in the file the line starts
  };

  KeyFileReader(int fd, const fs::path& path) : lines_(fd, kMaxFileBytes), path_(path) {}

  // The next line, or nullopt at the end of the file.
  Result<std::optional<Line>> next() {
    const auto what = [&] { return fmt::format("cannot read {}", path_.string()); };
    auto line = lines_.next();
    if (!line && line.error().code == EFBIG) {
      return message_error(fmt::format("{} is larger than {} MiB", path_.string(), kMaxFileBytes >> 20));
    }
    if (!line) return std::unexpected(line.error().about(what()));
    if (!*line) return std::nullopt;
    // Bytes, not text: sshd reads any bytes, and so must we.
    const std::string_view text = **line;
    std::string_view body = text;
    if (body.ends_with('\n')) body.remove_suffix(1);
    while (body.ends_with('\r')) body.remove_suffix(1);
    return Line{text, body, lines_.offset()};
  }

  // How much of the file the lines read so far hold.
  uint64_t end() const { return lines_.consumed(); }
  // Reads on after the end, for what was appended since.
  void resume() { lines_.resume(); }

 private:
  sys::LineReader lines_;
  const fs::path& path_;
};

// Lines are taken out by copying the file to its twin without them. The twin
// is begun at the first line that goes, with every byte before it: a change
// that takes out nothing writes nothing.
class LineRemoval {
 public:
  LineRemoval(const fs::path& path, OpenFile& file) : path_(path), file_(file) {}

  bool started() const { return rewrite_.has_value(); }

  Result<void> drop(const KeyFileReader::Line& line) {
    if (rewrite_) return {};
    auto rewrite = sys::Rewrite::begin(path_, file_.st.st_mode & 07777);
    if (!rewrite) return failed(rewrite.error());
    rewrite_.emplace(std::move(*rewrite));
    if (auto r = rewrite_->copy(file_.fd.get(), 0, line.offset); !r) return failed(r.error());
    return {};
  }

  Result<void> keep(std::string_view text) {
    if (!rewrite_) return {};
    if (auto r = rewrite_->write(text); !r) return failed(r.error());
    return {};
  }

  // Notes, as soon as the file has been read to its end, how far that was
  // and how the file was then, so the commit can tell what came after.
  Result<void> read_to(uint64_t end) {
    auto st = sys::fstat(file_.fd.get());
    if (!st) return failed(st.error());
    auto last = sys::Rewrite::bytes_before(file_.fd.get(), end);
    if (!last) return failed(last.error());
    source_.length = end;
    source_.read = *st;
    source_.end = std::move(*last);
    return {};
  }

  // Other programs append without our lock: the commit carries what they
  // added meanwhile into the new file. It takes the file's descriptor.
  Result<void> commit() {
    source_.fd = std::move(file_.fd);
    if (auto r = rewrite_->commit(std::move(source_)); !r) {
      // Once renamed, the new file is the one every reader sees: the change
      // is made, and a failure after that point is a warning, not its result.
      if (!rewrite_->renamed()) return failed(r.error());
      if (rewrite_->carry_failed()) {
        sys::warn(fmt::format(
            "the change is made, but lines another program appended meanwhile may be lost: {}",
            r.error().about(fmt::format("cannot carry them into {}", path_.string())).text()));
      }
      if (const auto& unsynced = rewrite_->directory_unsynced()) {
        warn_unconfirmed(parent_dir(path_).value_or(fs::path(".")), *unsynced);
      }
    }
    return {};
  }

 private:
  std::unexpected<AppError> failed(const sys::IoError& error) const {
    return std::unexpected(AppError(error.about(fmt::format("cannot rewrite {}", path_.string()))));
  }

  const fs::path& path_;
  OpenFile& file_;
  std::optional<sys::Rewrite> rewrite_;
  sys::Rewrite::Source source_;
};

// Half a line at the end of a file written to a moment ago is most likely
// another program's append caught half-way (cat writes while we read): its
// line feed comes within moments, and a line added first would split it in
// two. True while more is worth waiting for, after a short pause. The wait
// is long enough for a writer on a loaded machine (a pair of writes can be
// tens of milliseconds apart there) and costs nothing in the usual case: only
// a file that ends in half a line written within the last second waits.
bool half_line_may_go_on(int fd, std::optional<std::chrono::steady_clock::time_point>& until) {
  constexpr auto kWait = std::chrono::milliseconds(250);
  const auto now = std::chrono::steady_clock::now();
  if (!until) until = now + kWait;
  if (now >= *until) return false;
  auto st = sys::fstat(fd);
  if (!st || std::time(nullptr) - st->st_mtime > 1) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return true;
}

// A rewrite killed half-way leaves its temporary twin beside the file, with a
// full copy of the keys; under the lock no rewrite is running, so any twin is
// such a leftover. Failing to remove one must not stop the change itself.
void remove_leftovers(const fs::path& path) { (void)sys::remove_stale_twins(path); }

// What sshd makes of a line that holds the key being added.
// Only a line every release the sshd may be accepts counts: a present key on
// a line that sshd refuses would never be appended, so never log in.
void note_present(std::string_view line, const keys::SshdRules& rules, AddOutcome& outcome) {
  const auto verdict = keys::judge_line(line, static_cast<uint64_t>(std::time(nullptr)), std::nullopt, rules);
  if (!verdict.accepted() || verdict.expired) return;
  std::string restricted;
  if (verdict.forced_command()) restricted = "a forced command";
  if (verdict.options.from) restricted += (restricted.empty() ? "" : " and ") + std::string("from=");
  // An unrestricted line settles it; a restricted one only until a better.
  if (!outcome.already_present || restricted.empty()) outcome.restricted = std::move(restricted);
  outcome.already_present = true;
}

Result<AddOutcome> add_locked(const fs::path& path, std::string_view entry, const LineFilter& drop,
                              const keys::SshdRules& rules) {
  auto file = open_checked(path, O_RDWR | O_APPEND | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  auto wanted = keys::IdentityMatcher::for_entry(entry);
  if (!wanted) return std::unexpected(wanted.error());
  remove_leftovers(path);

  KeyFileReader reader(file->fd.get(), path);
  LineRemoval removal(path, *file);
  AddOutcome outcome;
  char last = '\n';  // the last byte kept
  std::optional<std::chrono::steady_clock::time_point> half_line_until;
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) {
      if (last == '\n' || !half_line_may_go_on(file->fd.get(), half_line_until)) break;
      reader.resume();
      continue;
    }
    if (drop && drop((*line)->body)) {
      if (auto r = removal.drop(**line); !r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = removal.keep((*line)->text); !r) return std::unexpected(r.error());
    if ((!outcome.already_present || !outcome.restricted.empty()) && wanted->matches((*line)->body)) {
      note_present((*line)->text, rules, outcome);
    }
    last = (*line)->text.back();
  }
  const bool present = outcome.already_present;
  if (present && !removal.started()) return outcome;
  if (removal.started()) {
    if (auto r = removal.read_to(reader.end()); !r) return std::unexpected(r.error());
  }

  // The common add appends only the new line, without rewriting the file.
  std::string data;
  if (!present) {
    if (last != '\n') data += '\n';
    data += entry;
    data += '\n';
  }
  if (removal.started()) {
    if (auto r = removal.keep(data); !r) return std::unexpected(r.error());
    if (auto r = removal.commit(); !r) return std::unexpected(r.error());
  } else {
    std::optional<sys::IoError> unconfirmed;
    if (auto r = sys::append_whole(file->fd.get(), data, &unconfirmed); !r) {
      return std::unexpected(r.error().about(fmt::format("cannot write {}", path.string())));
    }
    if (unconfirmed) warn_unconfirmed(path, *unconfirmed);
  }
  return outcome;
}

bool holds_any(const std::vector<keys::IdentityMatcher>& wanted, std::string_view line) {
  return std::ranges::any_of(wanted, [&](const auto& m) { return m.matches(line); });
}

Result<size_t> remove_locked(const fs::path& path, const std::vector<keys::IdentityMatcher>& wanted,
                             RemovalGuard* guard) {
  auto file = open_checked(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  remove_leftovers(path);

  // Every line we keep keeps its own ending, carriage returns included.
  KeyFileReader reader(file->fd.get(), path);
  LineRemoval removal(path, *file);
  size_t dropped = 0;
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    if (holds_any(wanted, (*line)->body)) {
      ++dropped;
      if (guard) guard->drop((*line)->body);
      if (auto r = removal.drop(**line); !r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = removal.keep((*line)->text); !r) return std::unexpected(r.error());
    if (guard) guard->keep((*line)->body);
  }
  if (dropped == 0) return dropped;
  if (auto r = removal.read_to(reader.end()); !r) return std::unexpected(r.error());
  // Judged under the lock, on what would really remain.
  if (guard) {
    if (auto r = guard->verdict(); !r) return std::unexpected(r.error());
  }
  if (auto r = removal.commit(); !r) return std::unexpected(r.error());
  return dropped;
}

Result<AddOutcome> add_with_filter(const fs::path& path, std::string_view entry, const LineFilter& drop,
                                   const keys::SshdRules& rules = {}) {
  // One entry is one line: a line break inside it would smuggle in a second.
  if (entry.find_first_of("\r\n") != std::string_view::npos) {
    return message_error("invalid authorized_keys entry: line break inside the entry");
  }
  const auto parent = parent_dir(path);
  if (!parent) return message_error("authorized_keys has no parent");
  if (auto r = sys::ensure_directory(*parent, 0700); !r) return std::unexpected(r.error());
  auto lock = lock_store(path);
  if (!lock) return std::unexpected(lock.error());
  return unlock_after(path, std::move(*lock), add_locked(path, entry, drop, rules));
}

}  // namespace

Result<fs::path> default_authorized_keys_path(const std::optional<std::string>& home) {
  if (!home || home->empty()) return message_error("HOME is not set");
  return fs::path(*home) / ".ssh" / "authorized_keys";
}

Result<bool> add_authorized_key(const fs::path& path, std::string_view entry) {
  return add_authorized_key(path, entry, LineFilter{});
}

Result<bool> add_authorized_key(const fs::path& path, std::string_view entry, const LineFilter& drop) {
  auto added = add_with_filter(path, entry, drop);
  if (!added) return std::unexpected(added.error());
  return added->already_present;
}

Result<AddOutcome> add_authorized_key_noting(const fs::path& path, std::string_view entry,
                                             const keys::SshdRules& rules) {
  return add_with_filter(path, entry, LineFilter{}, rules);
}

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

Result<size_t> remove_key_lines(const fs::path& path, std::span<const std::string> identities,
                                RemovalGuard* guard) {
  std::vector<keys::IdentityMatcher> wanted;
  for (const auto& identity : identities) {
    auto matcher = keys::IdentityMatcher::for_entry(identity);
    if (!matcher) return std::unexpected(matcher.error());
    wanted.push_back(std::move(*matcher));
  }
  if (!parent_dir(path)) return message_error("authorized_keys has no parent");
  auto lock = lock_store(path);
  if (!lock) return std::unexpected(lock.error());
  return unlock_after(path, std::move(*lock), remove_locked(path, wanted, guard));
}

Result<void> InstalledEntry::remove() {
  if (!installed_) return {};
  auto identity = entry_key_identity(entry_);
  if (!identity) return std::unexpected(identity.error());
  auto removed = remove_key_lines(path_, std::span(&*identity, 1));
  if (!removed) return std::unexpected(removed.error());
  installed_ = false;
  return {};
}

}  // namespace ostlink
