// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/last_logins.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>

#include <fmt/format.h>

#include "sshlog/sources.hpp"
#include "sys/fd.hpp"

namespace ostlink::sshlog {
namespace {

namespace fs = std::filesystem;

// What a journal file starts with.
constexpr std::string_view kJournalMagic = "LPKSHHRH";

// O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps a
// terminal from becoming the controlling one. A failed open or fewer than 8 bytes gives false, so
// read_given() goes on to read the path as text and that reader reports the error.
bool is_journal_file(const fs::path& path) {
  auto fd = sys::open(path.string(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd) return false;
  char head[8] = {};
  auto n = sys::read_some(fd->get(), head);
  return n && *n == sizeof head && std::string_view(head, sizeof head) == kJournalMagic;
}

// The journal files of a folder, and of the folders in it (journald keeps
// each machine's in one named by its id).
std::vector<std::string> journal_files(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Depth 0 is the folder itself and 1 a folder in it: `<folder>/<id>/system.journal` is taken,
    // `<folder>/a/b/x.journal` is at depth 2 and skipped.
    if (it.depth() > 1) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    // journald renames a file it found damaged or not closed properly to end in ".journal~"; its
    // entries may still be readable. The order found does not matter, as read_journal() sorts by
    // newest entry.
    if (it->is_regular_file(ec) && (name.ends_with(".journal") || name.ends_with(".journal~"))) {
      files.push_back(it->path().string());
    }
  }
  return files;
}

// Called once a log was read, even if the time ran out. Stop::Found leaves both flags false: the
// reading ended early because nothing more was needed.
void note(LogFindings& findings, SourceRead source, const Reading& reading) {
  source.from = reading.from;
  findings.sources.push_back(std::move(source));
  findings.state = LogFindings::State::Read;
  findings.covered_from = reading.from;
  findings.cut_short = reading.stop == Stop::Timeout;
  findings.reached_start = reading.stop == Stop::Start;
}

std::unexpected<AppError> unreadable(const fs::path& path, const sys::IoError& error) {
  return std::unexpected(AppError(error.about(fmt::format("cannot read the log {}", path.string()))));
}

Result<void> read_given(const fs::path& path, Collector& collector, const Trust& trust, Deadline& deadline,
                        int64_t now, LogFindings& findings) {
  std::error_code ec;
  // A path that is missing or cannot be examined counts as no folder here and ends up at
  // read_text_log(), whose failure to open it becomes the error.
  const bool folder = fs::is_directory(path, ec);
  if (folder || is_journal_file(path)) {
    auto reading = read_journal(folder ? journal_files(path) : std::vector<std::string>{path.string()}, collector,
                                trust, deadline);
    if (!reading) return unreadable(path, reading.error());
    note(findings, {path.string(), true, {}}, *reading);
    return {};
  }
  auto reading = read_text_log(path, collector, trust, deadline, now);
  if (!reading) return unreadable(path, reading.error());
  note(findings, {path.string(), false, {}}, *reading);
  return {};
}

// The journal if it can be read (its entries say who wrote them), else the
// first text log there is.
Result<void> read_system(const LogSearch& search, Collector& collector, const Trust& trust, Deadline& deadline,
                         int64_t now, LogFindings& findings) {
  auto journal = sys::Journal::system_files();
  if (journal) {
    auto reading = read_journal(*journal, collector, trust, deadline);
    if (!reading) return std::unexpected(AppError(reading.error().about("cannot read the system journal")));
    note(findings, {"journal", true, {}}, *reading);
    return {};
  }
  // Remembered for the end: if no text log exists either, the answer is NotReadable rather than
  // NotFound. A text log that can be read overrides it, through note().
  bool refused = journal.error().kind == sys::JournalProblem::Kind::NotReadable;
  for (const auto& path : search.text_logs) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto reading = read_text_log(path, collector, trust, deadline, now);
    if (reading) {
      note(findings, {path.string(), false, {}}, *reading);
      return {};
    }
    // Lack of permission is a finding the caller can report; any other failure on a log that
    // exists, such as an I/O error, fails the whole search.
    if (reading.error().code != EACCES && reading.error().code != EPERM) return unreadable(path, reading.error());
    refused = true;
    // The first log that exists settles the matter: after a refusal the later paths are not tried.
    break;
  }
  findings.state = refused ? LogFindings::State::NotReadable : LogFindings::State::NotFound;
  return {};
}

}  // namespace

Result<LogFindings> find_last_logins(const LogSearch& search, int64_t now) {
  Collector collector(search.account, search.fingerprints, search.every_key);
  // The budget runs from here and covers opening the files as well as reading them.
  Deadline deadline(search.budget);
  const Trust trust{search.host, search.machine_id};
  LogFindings findings;
  findings.budget = search.budget;
  auto read = search.source ? read_given(*search.source, collector, trust, deadline, now, findings)
                            : read_system(search, collector, trust, deadline, now, findings);
  if (!read) return std::unexpected(read.error());
  // Reached after a timeout too: the logins found by then are returned, with cut_short telling
  // that others may be missing. If no log was read the map is empty and `state` says why.
  findings.logins = collector.take();
  return findings;
}

}  // namespace ostlink::sshlog
