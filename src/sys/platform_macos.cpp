// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/platform.hpp"

namespace ostlink::sys {

std::string_view platform_name() { return "macos"; }

}  // namespace ostlink::sys
