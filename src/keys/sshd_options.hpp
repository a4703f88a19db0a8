// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The options field of an authorized_keys line parsed as sshd parses it:
// names in any case, flags prefix-matched in sshd's order, values that must
// be double-quoted, and any fault refusing the whole line. Dates of
// expiry-time are read with the C library's own strptime, timegm and mktime,
// as sshd reads them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/sshd_release.hpp"

namespace ostlink::keys {

struct SshdOption {
  std::string name;                  // as written (its case kept)
  std::optional<std::string> value;  // unquoted; none for a flag
};

struct SshdOptions {
  std::vector<SshdOption> items;    // in order, as written
  bool cert_authority = false;
  std::optional<std::string> command;
  std::optional<std::string> principals;
  std::optional<std::string> from;
  std::optional<uint64_t> expiry;  // the earliest expiry-time, Unix seconds
};

// `text` runs from the options field to the end of the line (cut at NUL);
// parsing stops at the first space or TAB between options. The error is
// sshd's reason for refusing the line. `release` picks the options and
// limits that release knows (an unknown one: the newest).
std::expected<SshdOptions, std::string> parse_sshd_options(std::string_view text, const SshdRelease& release = {});

// The names in an options field, split at commas outside double quotes;
// only for showing a field that sshd refuses.
std::vector<std::string> split_option_names(std::string_view field);

// sshd's parse_absolute_time: YYYYMMDD[HHMM[SS]], from 9.1 (and for an
// unknown release) with an optional Z or UTC suffix and read whole, before
// that in local time only with whatever strptime leaves unread ignored;
// nullopt where sshd refuses the value.
std::optional<uint64_t> parse_sshd_time(std::string_view text, const SshdRelease& release = {});

}  // namespace ostlink::keys
