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

namespace ostlink {

struct KeyRow {
  size_t line = 0;          // 1-based
  std::string_view text;    // the line without its ending, into the file text
  std::string error;        // set when the line holds no key
  std::string algorithm;    // as the line writes it
  std::string fingerprint;  // "SHA256:..."
  std::optional<keys::DeviceRecord> record;
  std::string comment;               // the key's own comment, record taken off
  std::vector<std::string> options;  // option names only, in order
  // In step with `options`: each value unquoted, none for an option without "=".
  std::vector<std::optional<std::string>> option_values;
  bool temporary = false;            // a pairing window's credential
  bool expired = false;              // its expiry-time has passed
  bool run_ended = false;            // a pairing credential whose serve is gone
  bool forced_command = false;

  bool holds_key() const { return error.empty(); }
  // Would let someone log in with a shell: a key that is not a pairing
  // credential, runs no forced command and has not expired.
  bool usable() const { return holds_key() && !temporary && !forced_command && !expired; }
};

// `now` (seconds since the epoch) judges expiry-time options. Blank lines
// and # comments are no rows. `visit` is given each row in file order and
// stops the reading by returning false.
void for_each_key_row(std::string_view text, uint64_t now, const std::function<bool(const KeyRow&)>& visit);
std::vector<KeyRow> read_key_rows(std::string_view text, uint64_t now);

}  // namespace ostlink
