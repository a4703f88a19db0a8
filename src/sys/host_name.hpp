// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// This host's name as the local syslog daemon writes it into each line.
#include <optional>
#include <string>

namespace ostlink::sys {

// gethostname(2); nullopt when it fails.
std::optional<std::string> host_name();

}  // namespace ostlink::sys
