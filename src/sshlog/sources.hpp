// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two kinds of log, each read newest first into a Collector until it
// has its answer, the log's start or the deadline.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sshlog/collector.hpp"
#include "sys/io_error.hpp"
#include "sys/journal.hpp"

namespace ostlink::sshlog {

class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds budget) : end_(std::chrono::steady_clock::now() + budget) {}
  explicit Deadline(std::chrono::steady_clock::time_point end) : end_(end) {}
  std::chrono::steady_clock::time_point end() const { return end_; }
  // Asks the clock once in so many calls: an entry costs far less.
  bool passed() {
    if (++calls_ % 64 != 0) return passed_;
    passed_ = passed_ || std::chrono::steady_clock::now() >= end_;
    return passed_;
  }

 private:
  std::chrono::steady_clock::time_point end_;
  unsigned calls_ = 0;
  bool passed_ = false;
};

enum class Stop { Found, Start, Timeout };

struct Reading {
  Stop stop = Stop::Start;
  std::optional<int64_t> from;  // the oldest time read
};

// Whose entries count as this host's sshd's.
struct Trust {
  std::optional<std::string> host;
  std::optional<std::string> machine_id;
};

// sshd logs under its own name; OpenSSH 10 logs the login from sshd-session.
bool sshd_name(std::string_view name);

// An entry journald says sshd (run as root) wrote on this machine.
bool trusted_entry(const sys::JournalEntry& entry, const Trust& trust);

// Journal files, newest first: each read from its newest entry back in a
// thread of its own (reading is mostly the kernel mapping the file's pages,
// which goes on in parallel), the older ones given up as soon as a newer one
// holds every key.
std::expected<Reading, sys::IoError> read_journal(const std::vector<std::string>& files, Collector& collector,
                                                  const Trust& trust, Deadline& deadline);

// A text log with its rotated files ".1" and ".N.gz", newest first. The
// first file failing to open is an error; a rotated one ends the reading.
std::expected<Reading, sys::IoError> read_text_log(const std::filesystem::path& base, Collector& collector,
                                                   const Trust& trust, Deadline& deadline, int64_t now);

}  // namespace ostlink::sshlog
