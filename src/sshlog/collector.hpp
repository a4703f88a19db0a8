// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What the log's entries say of the keys asked about, fed entry by entry. A
// login names its key; the line sshd found it at comes in an entry of its
// own just before, from the same process, and is joined to it by that.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sshlog/last_logins.hpp"

namespace ostlink::sshlog {

class Collector {
 public:
  // With `every_key`, `fingerprints` is empty and every key of a login for
  // the account counts.
  Collector(std::string account, const std::vector<std::string>& fingerprints, bool every_key = false);
  // One that looks for the same keys, from nothing found yet.
  Collector fresh() const;
  // Logins another collector found: each counts where it is newer.
  void take_newer(std::map<std::string, LastLogin> logins);

  // An entry of a log read newest first. `session` ties one connection's
  // entries together (the process id).
  void backward(int64_t time, std::string_view session, std::string_view message);
  // Whether backward() would do anything with the message: who wrote it
  // need only be asked then.
  bool wants(std::string_view message) const;
  // The log has reached `time`: a line found at from longer before a login
  // is another connection's, so none is looked for any more.
  void reached(int64_t time);
  // A file read oldest first (gzip cannot be read from its end): its entries,
  // then end_forward, which keeps what they say (`whole`) or forgets it (the
  // file was not read to its end, so a later login may have been missed).
  void forward(int64_t time, std::string_view session, std::string_view message);
  void end_forward(bool whole);
  // The lines found at are no longer looked for: a file read forward cannot
  // supply them for logins already found.
  void stop_awaiting();

  // Every key found, with the line it was found at where the log has it.
  bool done() const;
  std::map<std::string, LastLogin> take();

 private:
  struct Wanted {
    bool found = false;
    LastLogin login;
    std::string session;
    bool awaiting_line = false;
  };
  struct SeenKey {
    int64_t time;
    std::string session;
    std::string fingerprint;
    std::string file;
    size_t line;
  };

  // The entry of a wanted key; with every_ made on first sight.
  std::map<std::string, Wanted, std::less<>>::iterator want(std::string_view fingerprint);

  std::string account_;
  bool every_ = false;
  std::map<std::string, Wanted, std::less<>> wanted_;
  size_t missing_ = 0;
  size_t awaiting_ = 0;
  std::map<std::string, LastLogin, std::less<>> forward_found_;
  std::deque<SeenKey> recent_keys_;
};

}  // namespace ostlink::sshlog
