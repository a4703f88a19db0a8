// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Lines the program writes when nobody can be told of a failure to write
// them: the final "error: " line and warnings. A closed or full standard
// error, or a signal arriving during the write, must cost only the text,
// never the exit status or the process, so nothing here throws or reports.
#include <string_view>

namespace ostlink::sys {

// Writes every byte to `fd`, retrying on EINTR and short writes; gives up
// silently on any other failure.
void write_or_lose(int fd, std::string_view text) noexcept;

// "warning: ", `text` and a line feed on standard error.
void warn(std::string_view text) noexcept;

}  // namespace ostlink::sys
