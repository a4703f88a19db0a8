#pragma once
// The system log, as the tools that change who may log in use it: facility
// authpriv, so the lines land beside sshd's own in the auth log, under the
// name "ostlink" with the process id. Writing is best effort by design: with
// no log daemon (a container, a rescue shell) a line is dropped and the
// caller goes on exactly as it would have.
#include <string_view>

namespace ostlink::sys {

enum class LogLevel { Error, Warning, Notice, Info };

// One line; the caller has already taken every control character out.
void write_system_log(LogLevel level, std::string_view line) noexcept;

}  // namespace ostlink::sys
