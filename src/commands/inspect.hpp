// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// `ostlink inspect CODE`: prints what a pairing code holds, never its seed.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ostlink {

// The exact text printed on success: pretty JSON and one line feed.
Result<std::string> inspect_text(std::string_view code);
Result<void> run_inspect(std::string_view code);

}  // namespace ostlink
