#pragma once
// The expiry-time option of the restricted line, so that sshd itself refuses
// the temporary key once the pairing window is over, whatever became of the
// run that wrote it.
//
// The text is "YYYYMMDDHHMMSS" with no zone suffix: every OpenSSH since 7.7
// reads that form, while the UTC "Z" suffix is newer than the OpenSSH 8.0 of
// RHEL 8, and an option sshd does not understand makes it refuse the whole
// line. sshd reads the plain form with mktime() on a struct tm whose tm_isdst
// is 0, in its own time zone: the text is therefore the system zone's standard
// time, not its wall clock (during daylight saving time the wall clock would
// be read one hour late), and the process must compute it in the system zone,
// which is why main drops TZ before anything else runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostlink::credential {

// The text sshd reads as `deadline` (Unix seconds), or as the first second
// after it when the zone's standard offset changes at that very moment.
Result<std::string> sshd_expiry_time(int64_t deadline);

// The instant sshd reads from a 14-digit text; nullopt when the text is not
// one (sshd would refuse such a line anyway).
std::optional<int64_t> read_sshd_expiry_time(std::string_view text);

}  // namespace ostlink::credential
