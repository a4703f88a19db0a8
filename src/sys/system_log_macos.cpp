// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/system_log.hpp"

#include <string>

#include <syslog.h>

namespace ostlink::sys {

// macOS hands syslog(3) to the unified log, which never blocks its caller on
// a reader; so the library call is used as it is.
void write_system_log(LogLevel level, std::string_view line) noexcept {
  try {
    const std::string text(line);
    // No LOG_CONS: a missing daemon must not put our lines on the console.
    // openlog only records the name, options and facility, so calling it each
    // time keeps no state of ours and wins over anything a library set before.
    ::openlog("ostlink", LOG_PID, LOG_AUTHPRIV);
    // The text is data, never a format.
    ::syslog(LOG_AUTHPRIV | syslog_priority(level), "%s", text.c_str());
  } catch (...) {  // out of memory for the copy: the line is lost, nothing else
  }
}

}  // namespace ostlink::sys
