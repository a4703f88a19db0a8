// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The system log, as the tools that change who may log in use it: facility
// authpriv, so the lines land beside sshd's own in the auth log, under the
// name "ostlink" with the process id, in the form syslog(3) gives them.
// Writing is best effort by design: with no log daemon (a container, a rescue
// shell), or one that has stopped reading, a line is dropped (after at most a
// second) and the caller goes on exactly as it would have.
#include <string_view>

namespace ostlink::sys {

enum class LogLevel { Error, Warning, Notice, Info };

// syslog(3)'s priority for a level, without the facility.
int syslog_priority(LogLevel level);

// One line; the caller has already taken every control character out.
void write_system_log(LogLevel level, std::string_view line) noexcept;

}  // namespace ostlink::sys
