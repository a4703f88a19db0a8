// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/listening_program.hpp"

namespace ostlink::sys {

// The process behind a socket takes libproc's private interfaces here; the
// callers fall back to the sshd at its usual place.
std::optional<Listener> listening_program(uint16_t, std::string_view) { return std::nullopt; }

}  // namespace ostlink::sys
