// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The expiry-time option of the restricted line, so that sshd itself refuses
// the temporary key once the pairing window is over, whatever became of the
// run that wrote it.
//
// OpenSSH 9.1 and later read "YYYYMMDDHHMMSSZ" as UTC (timegm), whatever
// sshd's zone or daylight saving rule: that is the form to write whenever the
// server says it is one of them. Older servers refuse the whole line with the
// suffix, and read the plain "YYYYMMDDHHMMSS" with mktime() in sshd's own
// zone: unpatched ones with tm_isdst 0 (as standard time), patched ones
// letting mktime choose (as the wall clock). The plain text is chosen so that
// neither reading ends the key before the window does; during summer time the
// first reading is then one hour late. main drops TZ before anything runs, so
// the plain text is computed in the system zone, the one sshd normally has.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostlink::credential {

enum class ExpiryForm {
  Utc,    // "YYYYMMDDHHMMSSZ", for OpenSSH 9.1 and later
  Plain,  // "YYYYMMDDHHMMSS" in the system zone, for any other server
};

// The form for the server whose identification string (the first line an SSH
// server sends, e.g. "SSH-2.0-OpenSSH_9.2p1 Debian-2") is `identification`;
// Plain when it is absent, not OpenSSH, older than 9.1 or not readable.
ExpiryForm expiry_form_for(std::optional<std::string_view> identification);

// The text sshd reads as `deadline` (Unix seconds) or as a later second, never
// an earlier one, in either DST reading of the plain form.
Result<std::string> sshd_expiry_time(int64_t deadline, ExpiryForm form);

// A plain text that every reading puts at `limit` or before it, and the
// latest such second: a line that an sshd reading the plain form in the
// system zone refuses already. One that admits it reads in a zone behind.
Result<std::string> plain_expiry_time_before(int64_t limit);

// The latest instant sshd may read from a text of either form; nullopt when
// the text is neither (sshd would refuse such a line anyway).
std::optional<int64_t> read_sshd_expiry_time(std::string_view text);

}  // namespace ostlink::credential
