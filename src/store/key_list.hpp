// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// authorized_keys read as rows, for `list` and `remove`: one row per line that
// is meant as a key, in file order, with what ostlink recorded about it. A
// line that holds no key becomes a row with the reason, never an error. The
// text is outside text: every string here is raw and must go through the
// sanitizer before it reaches a terminal.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/device_record.hpp"
#include "keys/line_verdict.hpp"

namespace ostlink {

struct KeyRow {
  size_t line = 0;          // 1-based
  std::string_view text;    // the line without its ending, into the file text
  std::string error;        // set when the line holds no key
  std::string algorithm;    // as the line writes it
  std::string fingerprint;  // "SHA256:..."
  std::string identity;     // the key's canonical "type base64"
  std::optional<keys::DeviceRecord> record;
  std::string comment;               // the key's own comment, record taken off
  std::vector<std::string> options;  // option names only, in order
  std::vector<keys::SshdOption> option_values;  // the same with their values
  std::string refusal;               // why sshd refuses the line for every login; empty: it does not
  bool temporary = false;            // a pairing window's credential
  bool expired = false;              // its expiry-time has passed
  bool run_ended = false;            // a pairing credential whose serve is gone
  bool forced_command = false;
  keys::FromVerdict from = keys::FromVerdict::Any;  // for the client address judged
  std::optional<uint64_t> expiry;  // the earliest expiry-time, Unix seconds
  // Some release the sshd may be (when it is not known) would let the key
  // in through this line, now, for the client judged: what a revocation
  // must count as still a way in. usable() asks the cautious question.
  bool may_admit_now = false;

  bool holds_key() const { return error.empty(); }
  bool accepted() const { return holds_key() && refusal.empty(); }
  // Would let the client judged log in with a shell, as sshd judges it now:
  // an accepted line that is not a pairing credential, runs no forced
  // command, has not expired, and whose from= surely lets the client in.
  // A key the settings refuse (DSA under the default algorithms) is not
  // accepted, so no lock-out guard counts on one.
  bool usable() const {
    return accepted() && !temporary && !forced_command && !expired &&
           (from == keys::FromVerdict::Any || from == keys::FromVerdict::Permits);
  }
};

// `now` (seconds since the epoch) judges expiry-time options, `client` (an
// address) from= options; without a client from= cannot be told. `rules`
// are those of the sshd that reads the file (default: release not known).
// Blank lines and # comments are no rows. `visit` is given each row in file
// order and stops the reading by returning false.
void for_each_key_row(std::string_view text, uint64_t now, const std::function<bool(const KeyRow&)>& visit,
                      std::optional<std::string_view> client = std::nullopt, const keys::SshdRules& rules = {});
std::vector<KeyRow> read_key_rows(std::string_view text, uint64_t now,
                                  std::optional<std::string_view> client = std::nullopt,
                                  const keys::SshdRules& rules = {});
// One line (without its line feed) as a row; nullopt for a line sshd skips
// as blank or comment, or one of white space alone.
std::optional<KeyRow> read_key_row(size_t number, std::string_view line, uint64_t now,
                                   std::optional<std::string_view> client = std::nullopt,
                                   const keys::SshdRules& rules = {});
// Whether read_key_row makes a row of the line, told without reading it.
bool is_row_line(std::string_view line);

// A quick look at a line (without its line feed) and its number: lines it
// refuses are counted but not read as rows.
using LinePick = std::function<bool(size_t number, std::string_view line)>;

}  // namespace ostlink
