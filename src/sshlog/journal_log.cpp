// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's entries in the journal. Anyone may log under the name "sshd"
// (`logger -t sshd`), so an entry counts only when journald itself says a
// root process wrote it: _UID and _COMM are journald's, a client cannot set
// them. sshd runs as root; a process that is root could write anything
// anyway.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <system_error>
#include <thread>

#include "sshlog/sources.hpp"

namespace ostlink::sshlog {
namespace {

constexpr std::array<std::string_view, 3> kSshdNames = {"sshd", "sshd-session", "sshd-auth"};

// The journal's index for SYSLOG_IDENTIFIER finds sshd's entries among all
// others; which of them sshd really wrote is judged on each.
std::expected<void, sys::IoError> match_sshd(sys::Journal& journal) {
  for (const auto name : kSshdNames) {
    if (auto r = journal.add_match("SYSLOG_IDENTIFIER", name); !r) return r;
  }
  return {};
}

}  // namespace

bool trusted_entry(const sys::JournalEntry& entry, const Trust& trust) {
  if (entry.uid != "0") return false;
  if (!sshd_name(entry.comm) && !sshd_name(entry.identifier)) return false;
  // A journal folder may also hold what other machines sent this one.
  return !trust.machine_id || entry.machine_id == *trust.machine_id;
}

bool sshd_name(std::string_view name) {
  for (const auto known : kSshdNames) {
    if (name == known) return true;
  }
  return false;
}

namespace {

constexpr size_t kMostThreads = 8;

// One file, newest entry first, until its own collector has every key, its
// start, the deadline, or a newer file that has every key (`superseded`).
std::expected<Reading, sys::IoError> read_file(sys::Journal& journal, Collector& collector, const Trust& trust,
                                               Deadline& deadline, const std::function<bool()>& superseded) {
  if (auto r = match_sshd(journal); !r) return std::unexpected(r.error());
  Reading reading;
  while (!collector.done()) {
    if (deadline.passed()) {
      reading.stop = Stop::Timeout;
      return reading;
    }
    if (superseded()) break;
    auto entry = journal.previous();
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) {
      // Older entries of other programs still show the log went back so far.
      if (const auto first = journal.first_usec()) reading.from = static_cast<int64_t>(*first / 1000000);
      reading.stop = Stop::Start;
      return reading;
    }
    const auto time = static_cast<int64_t>((*entry)->realtime_usec / 1000000);
    reading.from = time;
    collector.reached(time);
    if (!collector.wants((*entry)->message)) continue;
    journal.read_writer(**entry);
    if (trusted_entry(**entry, trust)) collector.backward(time, (*entry)->pid, (*entry)->message);
  }
  reading.stop = Stop::Found;
  return reading;
}

struct FileRun {
  std::string path;
  std::optional<sys::Journal> journal;
  uint64_t newest = 0;
  std::optional<std::expected<Reading, sys::IoError>> reading;  // unset: not read
};

// The newest login of each key over the files read, with the file it is from:
// one entry a key, however many files there are.
struct Merged {
  std::mutex mutex;
  std::map<std::string, std::pair<size_t, LastLogin>> logins;
  void add(size_t file, std::map<std::string, LastLogin> found) {
    const std::lock_guard lock(mutex);
    for (auto& [fp, login] : found) {
      const auto it = logins.find(fp);
      if (it == logins.end() || it->second.second.time < login.time) logins[fp] = {file, std::move(login)};
    }
  }
};

}  // namespace

std::expected<Reading, sys::IoError> read_journal(const std::vector<std::string>& files, Collector& collector,
                                                  const Trust& trust, Deadline& deadline) {
  std::vector<FileRun> runs;
  for (const auto& path : files) {
    auto journal = sys::Journal::open_path(path);
    if (!journal) return std::unexpected(journal.error().error);
    const uint64_t newest = journal->last_usec().value_or(0);
    runs.push_back({path, std::move(*journal), newest, std::nullopt});
  }
  std::ranges::sort(runs, std::greater<>(), &FileRun::newest);
  std::atomic<size_t> next{0};
  std::atomic<size_t> complete_at{runs.size()};  // the newest file holding every key
  Merged merged;
  const auto work = [&] {
    for (size_t i = next++; i < runs.size(); i = next++) {
      const auto superseded = [&] { return complete_at.load(std::memory_order_relaxed) < i; };
      if (superseded()) continue;
      Collector mine = collector.fresh();
      Deadline own(deadline.end());
      runs[i].reading = read_file(*runs[i].journal, mine, trust, own, superseded);
      if (*runs[i].reading && (*runs[i].reading)->stop == Stop::Found && !superseded()) {
        size_t at = complete_at.load();
        while (i < at && !complete_at.compare_exchange_weak(at, i)) {
        }
      }
      merged.add(i, mine.take());
      runs[i].journal.reset();  // its mapped pages go with it
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(runs.size(), kMostThreads); ++t) {
    // Without more threads this one reads every file itself.
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  // Newest first, the log reaches back as far as the files read whole; a
  // login found past a file cut short may have a newer one unread before it.
  Reading out;
  size_t last = 0;
  for (; last < runs.size() && runs[last].reading; ++last) {
    const auto& reading = *runs[last].reading;
    if (!reading) return std::unexpected(reading.error().about("cannot read the journal " + runs[last].path));
    if (reading->from) out.from = reading->from;
    out.stop = reading->stop;
    if (reading->stop != Stop::Start) break;
  }
  std::map<std::string, LastLogin> logins;
  for (auto& [fp, found] : merged.logins) {
    if (found.first <= last) logins.emplace(fp, std::move(found.second));
  }
  collector.take_newer(std::move(logins));
  if (collector.done()) out.stop = Stop::Found;
  return out;
}

}  // namespace ostlink::sshlog
