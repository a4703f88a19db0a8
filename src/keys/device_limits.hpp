// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Limits a device key can be enrolled with, all of them enforced by sshd
// itself through options on the key's line: an expiry time (--valid-for),
// the addresses it may log in from (--from) and a terminal with nothing else
// (--restrict). Nothing here depends on ostlink running again: once the line
// is written, sshd alone keeps to it.
//
// The same words describe a limit when it is asked for (the approval block)
// and when it is read back from any line (list), so a person sees one
// phrasing for one thing.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/sshd_options.hpp"

namespace ostlink::keys {

// A year: longer than any loan, short enough that a forgotten key still
// ends. Longer access is what an unlimited key is for.
inline constexpr uint64_t kMaxValidForSeconds = uint64_t{365} * 24 * 3600;

// How long a key is valid, as the person wrote it ("7d").
struct ValidFor {
  uint64_t count = 0;
  char unit = 's';  // s, m, h, d or w
  uint64_t seconds() const;
  // "7 days", "1 hour".
  std::string words() const;
};

// A number and one unit: s, m, h, d or w ("30m", "12h", "7d"), from one
// second to kMaxValidForSeconds. The error says what is wrong with the text.
std::expected<ValidFor, std::string> parse_valid_for(std::string_view text);

// What the command line says about the accepted forms, after the error.
inline constexpr std::string_view kValidForForms =
    "give a number and a unit, s, m, h, d or w (30m, 12h, 7d), at most 365d";

// Checks a from= pattern list before any line carries it. sshd itself reads
// the list only when someone logs in, and then a list it cannot use refuses
// every login without a word to the person who wrote it; so a list that
// cannot let anyone in, or whose names only a DNS lookup could match while
// the server does none (`use_dns` false), is refused with the reason.
std::expected<void, std::string> check_from_patterns(std::string_view patterns, bool use_dns);

// The limits asked for on the command line.
struct DeviceLimits {
  std::optional<ValidFor> valid_for;
  std::optional<std::string> from;  // already checked
  bool restrict = false;            // "restrict,pty": a terminal, nothing else
  bool any() const { return valid_for || from || restrict; }
};

// The options field for the limits, with the expiry time already in the
// form the server reads (credential/expiry_time.hpp); empty for none.
std::string limit_options(const DeviceLimits& limits, std::optional<std::string_view> expiry_time);

// "2027-01-10 14:00 UTC", with seconds when the instant has them.
std::string utc_time_words(int64_t unix_seconds);

// The limits in words, as the host user approves them: "for 7 days, until
// 2027-01-10 14:00 UTC; only from 192.0.2.0/24; terminal only". `end` is
// when the key stops working (needed with valid_for).
std::string limits_words(const DeviceLimits& limits, std::optional<int64_t> end);

// What any line's options leave a key, read back the way sshd applies them.
struct LineLimits {
  std::optional<uint64_t> expiry;   // the earliest expiry-time
  std::optional<std::string> from;  // the from= list
  bool terminal_only = false;       // a pty, no forwarding, no agent, no X11, no rc, no command
  bool any() const { return expiry || from || terminal_only; }
};
LineLimits line_limits(const std::vector<SshdOption>& options, std::optional<uint64_t> expiry);

// The limits of a line as list shows them: "expires in 6 days", "expired 2
// days ago: sshd refuses it", "from 192.0.2.0/24", "terminal only", joined
// by "; "; empty when there are none.
std::string line_limits_words(const LineLimits& limits, uint64_t now);

}  // namespace ostlink::keys
