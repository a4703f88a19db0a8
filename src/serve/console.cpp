/*
 * Sends text to the output or error descriptor and gathers an answer byte by byte, passing a
 * descriptor error back to the caller.
 */
#include "serve/console.hpp"

#include <fmt/format.h>

#include "sys/fd.hpp"

namespace ostlink::serve {

Result<void> Console::write_out(std::string_view text) const {
  if (auto r = sys::write_all(out, text); !r) return std::unexpected(r.error());
  return {};
}

Result<void> Console::write_err(std::string_view text) const {
  if (auto r = sys::write_all(err, text); !r) return std::unexpected(r.error());
  return {};
}

Result<std::string> Console::read_line() const {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = sys::read_some(in, {&c, 1});
    if (!n) return std::unexpected(n.error());
    if (*n == 0 || c == '\n') return line;
    // Tested before appending, so 4096 bytes followed by a line feed still pass and byte 4097
    // fails.
    if (line.size() == kMaxLineBytes) {
      return message_error(fmt::format("the answer is longer than {} bytes", kMaxLineBytes));
    }
    line += c;
  }
}

}  // namespace ostlink::serve
