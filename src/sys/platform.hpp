// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The platform whose files this build was made with: "linux" or "macos".
// Where the two behave differently on purpose (leases, the system log), the
// tests ask it which behaviour to expect.
#include <string_view>

namespace ostlink::sys {

std::string_view platform_name();

}  // namespace ostlink::sys
