// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// When each key last let the account in, from sshd's own log: the systemd
// journal where it can be read (whose trusted fields tell sshd's entries
// from a user's), else the text logs /var/log/auth.log and /var/log/secure
// with their rotated files; or the one source given. Read from the newest
// entry back, and only until every key asked about is found, the log's start
// is reached or the time allowed is up; nothing is kept but the answer, so
// memory does not grow with the log.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace ostlink::sshlog {

struct LogSearch {
  std::string account;                     // as sshd logs it: "for alice"
  std::vector<std::string> fingerprints;   // "SHA256:...", the keys asked about
  // Too many keys to ask about one by one (a file of a great many): every
  // key the log names for the account is taken instead, and the log is read
  // to its start (or the budget), as no set of keys is ever complete.
  bool every_key = false;
  std::optional<std::filesystem::path> source;  // a journal file or folder, or a text log
  std::chrono::milliseconds budget{2000};
  // The host's own name and machine id: lines of other hosts in a forwarded
  // log are not this host's logins. Unset: not judged.
  std::optional<std::string> host;
  std::optional<std::string> machine_id;
  // The text logs read when no source is given and the journal cannot be.
  std::vector<std::filesystem::path> text_logs = {"/var/log/auth.log", "/var/log/secure"};
};

struct LastLogin {
  int64_t time = 0;  // seconds since the epoch
  std::string address;
  uint16_t port = 0;
  std::optional<std::string> file;  // the line sshd named, when its log level says it
  size_t line = 0;
};

struct SourceRead {
  std::string name;  // "journal", or the file's path
  bool journal = false;
  std::optional<int64_t> from;  // its oldest entry read
};

struct LogFindings {
  enum class State {
    Read,         // at least one source was read
    NotReadable,  // the log exists, but this process may not read it
    NotFound,     // no log was found
  };
  State state = State::NotFound;
  std::map<std::string, LastLogin> logins;  // by fingerprint: the newest
  std::vector<SourceRead> sources;
  // A login since then would have been seen: the log's start, or as far as
  // it was read; nullopt when no entry was read at all.
  std::optional<int64_t> covered_from;
  bool cut_short = false;      // the time allowed ran out first
  bool reached_start = false;  // read back to the log's first entry
  std::chrono::milliseconds budget{0};
};

// Fails only on a source given that cannot be read; the system's own log
// being absent or unreadable is a finding.
Result<LogFindings> find_last_logins(const LogSearch& search, int64_t now);

}  // namespace ostlink::sshlog
