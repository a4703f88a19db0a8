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

  bool holds_key() const { return error.empty(); }
  bool accepted() const { return holds_key() && refusal.empty(); }
  // Would let the client judged log in with a shell, as sshd judges it now:
  // an accepted line that is not a pairing credential, runs no forced
  // command, has not expired, and whose from= surely lets the client in.
  // Not a DSA key: sshd's default PubkeyAcceptedAlgorithms has refused it
  // since OpenSSH 7.0 (10.1 cannot read it at all), so no lock-out guard may
  // count on one.
  bool usable() const {
    return accepted() && !temporary && !forced_command && !expired && algorithm != "ssh-dss" &&
           (from == keys::FromVerdict::Any || from == keys::FromVerdict::Permits);
  }
};

// `now` (seconds since the epoch) judges expiry-time options, `client` (an
// address) from= options; without a client from= cannot be told. Blank
// lines and # comments are no rows. `visit` is given each row in file order
// and stops the reading by returning false.
// `rules`: the settings of the sshd that reads the file.
void for_each_key_row(std::string_view text, uint64_t now, const std::function<bool(const KeyRow&)>& visit,
                      std::optional<std::string_view> client = std::nullopt, const keys::SshdRules& rules = {});
std::vector<KeyRow> read_key_rows(std::string_view text, uint64_t now,
                                  std::optional<std::string_view> client = std::nullopt);
// One line (without its line feed) as a row; nullopt for a line sshd skips
// as blank or comment, or one of white space alone.
std::optional<KeyRow> read_key_row(size_t number, std::string_view line, uint64_t now,
                                   std::optional<std::string_view> client = std::nullopt,
                                   const keys::SshdRules& rules = {});

}  // namespace ostlink
