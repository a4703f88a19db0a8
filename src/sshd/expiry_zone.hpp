// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Whether an sshd that reads the plain expiry-time (OpenSSH before 9.1) reads
// it in the zone serve wrote it in. Such an sshd uses mktime() in its own TZ,
// which a service unit or /etc/default/ssh can set apart from the system's:
// in a zone behind, a line left by a killed window logs in hours after it; in
// a zone ahead, the key is expired before the code is shown. The check finds
// out with lines of throw-away keys on the connection of the check itself:
//
//   - one whose plain expiry lies a minute in the past here. An sshd that
//     still admits it reads the text later than this system does: its zone is
//     behind;
//   - when the temporary key is refused, one that lies two days ahead. An sshd
//     that admits that one but not the temporary key reads the text earlier:
//     its zone is ahead.
//
// Both lines carry the temporary credential's comment, marker and forced
// command, so a run killed meanwhile leaves lines that the next sweep takes
// out (expired, or of a run that ended); nobody ever holds their keys.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.hpp"
#include "sshd/preflight.hpp"
#include "sys/console.hpp"

namespace ostlink::sshd {

struct ZoneQuestion {
  std::filesystem::path authorized_keys;
  std::string_view forced_command;  // that of the temporary line
  std::string_view expiry_time;     // the temporary line's plain expiry
  int64_t now = 0;                  // the wall clock when the window was timed
  int64_t deadline = 0;             // the window's end on that clock
};

// Asks the server through `check`. `temporary` is the temporary key (its
// public half is sent). Fails with the cause when sshd's zone differs; a key
// refused for another reason is left to the check's own question, which
// says why. Otherwise gives the warning below, if any.
Result<void> check_expiry_zone(Preflight& check, ssh_key temporary, const ZoneQuestion& question,
                               const sys::Console& console);

// A warning, when sshd may read `expiry_time` well after `deadline` (summer
// time, which the plain form's readers take as standard time): the key of a
// killed window would still log in until then. Empty when it would not.
// `identification` is the server's, when the check read one.
std::string late_expiry_warning(const std::optional<std::string>& identification, std::string_view expiry_time,
                                int64_t deadline);

}  // namespace ostlink::sshd
