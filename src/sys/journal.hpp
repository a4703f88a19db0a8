// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The systemd journal, read newest first. Only the fields that tell who wrote
// an entry and what it says are handed out; what to believe of them is for
// the caller. Where the platform has no journal, opening reports it as not
// available, never as an empty journal.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/io_error.hpp"

namespace ostlink::sys {

// One entry; the views hold until the next call on its journal. Fields whose
// names begin with "_" are set by journald itself, never by the writer.
struct JournalEntry {
  uint64_t realtime_usec = 0;
  std::string_view message;     // MESSAGE
  std::string_view identifier;  // SYSLOG_IDENTIFIER
  std::string_view comm;        // _COMM
  std::string_view uid;         // _UID
  std::string_view pid;         // _PID
  std::string_view machine_id;  // _MACHINE_ID
};

struct JournalProblem {
  enum class Kind { NotAvailable, NotReadable, Failed };
  Kind kind = Kind::Failed;
  IoError error;
};

class Journal {
 public:
  // The files of the local machine's system journal (not the users' own),
  // those this process may read. NotAvailable: there are none; NotReadable:
  // they exist but this process may read none of them.
  static std::expected<std::vector<std::string>, JournalProblem> system_files();
  // A journal file, or a directory of them.
  static std::expected<Journal, JournalProblem> open_path(const std::string& path);

  Journal(Journal&&) noexcept;
  Journal& operator=(Journal&&) noexcept;
  ~Journal();

  // Entries must have one of the values added for a field, for every field
  // added; `add_disjunction` starts another such group, either of which may
  // match. Call before the first `previous`.
  std::expected<void, IoError> add_match(std::string_view field, std::string_view value);
  std::expected<void, IoError> add_disjunction();
  // The next older matching entry, starting from the newest; nullopt past the
  // oldest. Only its time and message are read: each field more is another
  // object of the file to read, and most entries need no more.
  std::expected<std::optional<JournalEntry>, IoError> previous();
  // The rest of the entry last returned.
  void read_writer(JournalEntry& entry);
  // The time of the journal's oldest and newest entry, whatever the matches.
  std::optional<uint64_t> first_usec() const;
  std::optional<uint64_t> last_usec() const;

  struct State;

 private:
  explicit Journal(std::unique_ptr<State> state);
  // One field of the current entry, copied into buffer `slot`; empty when
  // the entry has none.
  std::string_view field(size_t slot, std::string_view name);
  std::unique_ptr<State> state_;
};

// This machine's id as journald writes it in _MACHINE_ID (32 hex digits);
// nullopt when it cannot be told.
std::optional<std::string> local_machine_id();

}  // namespace ostlink::sys
