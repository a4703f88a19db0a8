// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/last_words.hpp"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace ostlink::sys {

void write_or_lose(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void warn(std::string_view text) noexcept {
  // One write, so a warning is not torn apart by another thread's line.
  try {
    std::string line;
    line.reserve(text.size() + 10);
    line += "warning: ";
    line += text;
    line += '\n';
    write_or_lose(STDERR_FILENO, line);
  } catch (...) {  // no memory for the line: the pieces then
    write_or_lose(STDERR_FILENO, "warning: ");
    write_or_lose(STDERR_FILENO, text);
    write_or_lose(STDERR_FILENO, "\n");
  }
}

}  // namespace ostlink::sys
