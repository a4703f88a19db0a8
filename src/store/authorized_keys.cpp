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
#include "store/key_file.hpp"
#include "store/late_edits.hpp"
#include "store/shared_rewrite.hpp"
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

using namespace store_file;

// Lines are taken out by copying the file to its twin without them. The twin
// is begun at the first line that goes, with every byte before it: a change
// that takes out nothing writes nothing.
class LineRemoval {
 public:
  LineRemoval(const fs::path& path, OpenFile& file) : path_(path), file_(file) {}

  bool started() const { return rewrite_.has_value(); }

  Result<void> drop(const KeyFileReader::Line& line) {
    // Kept to tell an edit of the new file from the lines left out, should
    // the change have to be made again; a great many are not worth it.
    if (dropped_bytes_ + line.text.size() <= kMostDroppedBytes) {
      dropped_.push_back({line.offset, std::string(line.text)});
      dropped_bytes_ += line.text.size();
    } else {
      dropped_lost_ = true;
    }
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

  // An edit in place made to the old file after its last compare is not in
  // the new one: the change is made again from the old file as it is now,
  // a few times at most, else the edit's loss is told.
  void keep_late_edits(AfterRename& after, const DropRule& drops) {
    // Once: the file made again is no longer the old one minus the lines
    // left out, so a second late edit could not be told from an edit of it.
    if (drops && after.changed_in_place && !dropped_lost_) {
      auto again = redo_from_old(path_, after, drops, dropped_);
      if (again && *again) after = std::move(**again);
    }
    if (after.changed_in_place) {
      sys::warn(fmt::format("another program changed {} in place while it was being replaced; that change is not in "
                            "the file now: check it and make the change again",
                            path_.string()));
    }
  }

  // Other programs write without our lock: the commit carries what they
  // appended meanwhile into the new file, and refuses (`changed` set) when
  // anything else about the file is not as `read` saw it. It takes the
  // file's descriptor.
  Result<AfterRename> commit(ReadRecord& read, bool& changed) {
    auto after = commit_among_writers(*rewrite_, std::move(file_.fd), read);
    if (!after) {
      changed = after.error().changed;
      return failed(after.error().error);
    }
    // Once renamed, the new file is the one every reader sees: the change
    // is made, and what went wrong after that point is a warning.
    if (after->carry_failed) {
      sys::warn(fmt::format("the change is made, but lines another program appended meanwhile may be lost: {}",
                            after->carry_failed->about(fmt::format("cannot carry them into {}", path_.string())).text()));
    }
    if (after->directory_unsynced) warn_unconfirmed(parent_dir(path_).value_or(fs::path(".")), *after->directory_unsynced);
    if (after->writer_left) {
      sys::warn(fmt::format("a program still had {} open for writing; what it writes now goes to the old file and is lost",
                            path_.string()));
    }
    return std::move(*after);
  }

 private:
  std::unexpected<AppError> failed(const sys::IoError& error) const {
    return std::unexpected(AppError(error.about(fmt::format("cannot rewrite {}", path_.string()))));
  }

  static constexpr size_t kMostDroppedBytes = size_t{1} << 20;

  const fs::path& path_;
  OpenFile& file_;
  std::optional<sys::Rewrite> rewrite_;
  std::vector<DroppedLine> dropped_;
  size_t dropped_bytes_ = 0;
  bool dropped_lost_ = false;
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
                              const keys::SshdRules& rules, bool& changed) {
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

  // The common add appends only the new line, without rewriting the file.
  std::string data;
  if (!present) {
    if (last != '\n') data += '\n';
    data += entry;
    data += '\n';
  }
  if (removal.started()) {
    if (auto r = removal.keep(data); !r) return std::unexpected(r.error());
    auto after = removal.commit(reader.read(), changed);
    if (!after) return std::unexpected(after.error());
    // The added line is part of what was made; an edit after the compare
    // cannot be put back around it, only told.
    removal.keep_late_edits(*after, nullptr);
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

// Tells, by fingerprint, each removed key found in the file again.
void warn_if_back(const fs::path& path, const std::vector<keys::IdentityMatcher>& wanted) {
  auto file = open_checked(path, O_RDONLY, 0);
  if (!file) return;
  KeyFileReader reader(file->fd.get(), path);
  std::vector<bool> back(wanted.size(), false);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) break;
    for (size_t i = 0; i < wanted.size(); ++i) back[i] = back[i] || wanted[i].matches((*line)->body);
  }
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (!back[i]) continue;
    auto key = keys::summarize_key_line(wanted[i].identity());
    sys::warn(fmt::format("another program rewrote {} from an older copy: {} is back; run ostlink remove again "
                          "when it is done",
                          path.string(), key ? key->fingerprint : wanted[i].identity()));
  }
}

// A change refused because another program changed the file meanwhile is
// made again from a fresh read, a few times and for a short while; the lock
// is held throughout, so ostlink's own changes wait.
constexpr int kChangeAttempts = 5;
constexpr auto kChangeRetryBound = std::chrono::seconds(3);

template <class T, class Attempt>
Result<T> until_unchanged(const fs::path& path, Attempt&& attempt) {
  const auto until = std::chrono::steady_clock::now() + kChangeRetryBound;
  for (int n = 1;; ++n) {
    bool changed = false;
    auto result = attempt(changed);
    if (result || !changed) return result;
    if (n >= kChangeAttempts || std::chrono::steady_clock::now() >= until) {
      return message_error(fmt::format("another program changed {} meanwhile", path.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * n));
  }
}

// `picks` chooses the lines that go; `wanted` are the keys to look for
// again should another program put them back (none: a removal of some
// lines of a key, whose other lines stay).
Result<size_t> remove_locked(const fs::path& path, const LineFilter& picks,
                             const std::vector<keys::IdentityMatcher>& wanted, RemovalGuard* guard, bool& changed) {
  auto file = open_checked(path, O_RDONLY, 0);
  if (!file) return std::unexpected(file.error());
  remove_leftovers(path);

  // Every line we keep keeps its own ending, carriage returns included.
  KeyFileReader reader(file->fd.get(), path);
  if (!guard || !guard->may_wait()) reader.read().lease_from_start(file->fd.get());
  LineRemoval removal(path, *file);
  size_t dropped = 0;
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    if (picks((*line)->body)) {
      ++dropped;
      if (guard) guard->drop((*line)->body);
      if (auto r = removal.drop(**line); !r) return std::unexpected(r.error());
      continue;
    }
    if (auto r = removal.keep((*line)->text); !r) return std::unexpected(r.error());
    if (guard) guard->keep((*line)->body);
  }
  if (dropped == 0) return dropped;
  // Judged under the lock, on what would really remain.
  if (guard) {
    if (auto r = guard->verdict(); !r) return std::unexpected(r.error());
  }
  auto after = removal.commit(reader.read(), changed);
  if (!after) return std::unexpected(after.error());
  removal.keep_late_edits(*after, picks);
  // A program that rewrote the file from a copy it read before, or appended
  // the key again, has put back what was just taken out.
  if (after->replaced || after->carried) warn_if_back(path, wanted);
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
  return unlock_after(path, std::move(*lock), until_unchanged<AddOutcome>(path, [&](bool& changed) {
                        return add_locked(path, entry, drop, rules, changed);
                      }));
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

namespace {

Result<size_t> remove_picked(const fs::path& path, const LineFilter& picks,
                             const std::vector<keys::IdentityMatcher>& wanted, RemovalGuard* guard) {
  if (!parent_dir(path)) return message_error("authorized_keys has no parent");
  auto lock = lock_store(path);
  if (!lock) return std::unexpected(lock.error());
  return unlock_after(path, std::move(*lock), until_unchanged<size_t>(path, [&](bool& changed) {
                        if (guard) guard->restart();
                        return remove_locked(path, picks, wanted, guard, changed);
                      }));
}

}  // namespace

Result<size_t> remove_key_lines(const fs::path& path, std::span<const std::string> identities,
                                RemovalGuard* guard) {
  std::vector<keys::IdentityMatcher> wanted;
  for (const auto& identity : identities) {
    auto matcher = keys::IdentityMatcher::for_entry(identity);
    if (!matcher) return std::unexpected(matcher.error());
    wanted.push_back(std::move(*matcher));
  }
  return remove_picked(path, [&](std::string_view line) { return holds_any(wanted, line); }, wanted, guard);
}

Result<size_t> remove_lines(const fs::path& path, const LineFilter& picks, RemovalGuard* guard) {
  return remove_picked(path, picks, {}, guard);
}

}  // namespace ostlink
