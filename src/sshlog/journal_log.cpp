// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// sshd's entries in the journal. Anyone may log under the name "sshd"
// (`logger -t sshd`), so an entry counts only when journald itself says a
// root process wrote it: _UID and _COMM are journald's, a client cannot set
// them. sshd runs as root; a process that is root could write anything
// anyway.
#include <array>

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

std::expected<Reading, sys::IoError> read_journal(sys::Journal& journal, Collector& collector, const Trust& trust,
                                                  Deadline& deadline) {
  if (auto r = match_sshd(journal); !r) return std::unexpected(r.error());
  Reading reading;
  while (!collector.done()) {
    if (deadline.passed()) {
      reading.stop = Stop::Timeout;
      return reading;
    }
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

}  // namespace ostlink::sshlog
