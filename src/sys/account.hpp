#pragma once
// The name of the account this process acts for, from the user database. Used
// when USER cannot be trusted (unset, empty, not UTF-8): the effective user is
// who sshd will log the device in as, so its name is the honest fallback.
#include <optional>
#include <string>

namespace ostlink::sys {

// getpwuid(geteuid())'s name; nullopt when the database has no entry.
std::optional<std::string> effective_user_name();

}  // namespace ostlink::sys
