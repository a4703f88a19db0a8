// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// When each key of authorized_keys last let the account in, as `list` shows
// it and `remove --unused-for` judges it: from sshd's own log, which goes
// back only so far. "never" is said only when the log reaches back to the
// key's enrolment; before its start the log cannot tell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "commands/selector.hpp"
#include "sshlog/last_logins.hpp"
#include "store/key_list.hpp"

namespace ostlink {

// More keys than this are not asked about one by one: every key the log
// names for the account is taken instead. A caller collecting fingerprints
// may stop one past it.
inline constexpr size_t kMostKeysAskedAbout = 4096;

class LastUsed {
 public:
  // Reads the log for the keys of these rows' fingerprints (nullopt with
  // --no-log).
  // `account` is the one sshd logs the logins of ("for alice").
  static Result<std::optional<LastUsed>> read(const LogArgs& args, const std::string& account,
                                              const std::vector<std::string>& fingerprints, uint64_t now);
  LastUsed(sshlog::LogFindings findings, uint64_t now) : findings_(std::move(findings)), now_(now) {}

  // "last used: 3 days ago from 203.0.113.7" under the row, or nothing.
  std::string row_note(const KeyRow& row, size_t indent) const;
  // Once for the table: why no row says anything, or how far the log goes.
  std::string table_note() const;
  // The row's `last_login` and the `log` it was judged from.
  void add_json(const KeyRow& row, nlohmann::json& object) const;
  // The same members for a listing made without the log.
  static void add_no_json(const KeyRow& row, nlohmann::json& object);

  const sshlog::LogFindings& findings() const { return findings_; }
  const sshlog::LastLogin* login(const std::string& fingerprint) const;

 private:
  std::string row_text(const KeyRow& row) const;

  sshlog::LogFindings findings_;
  uint64_t now_;
};

// Every device key not used for `duration` seconds, or, never used, enrolled
// that long ago, where the log covers that span. Keys whose use the log
// cannot tell are left, and `notes` says how many and why.
struct UnusedKeys {
  ChosenKeys chosen;
  std::string notes;
};
Result<UnusedKeys> unused_keys(const RowScan& rows, const LastUsed& used, uint64_t duration, uint64_t now);

// The log read for the file's device keys, and those it shows unused.
struct UnusedChoice {
  LastUsed used;
  UnusedKeys keys;
};
Result<UnusedChoice> choose_unused(const RowScan& rows, const LogArgs& args, const std::string& account,
                                   uint64_t duration, uint64_t now);

// "90 days", "36 hours".
std::string duration_text(uint64_t seconds);

}  // namespace ostlink
