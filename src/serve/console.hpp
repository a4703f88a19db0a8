#pragma once
// The terminal as `serve` uses it: whole-line answers read straight from the
// input descriptor (unbuffered, so nothing typed ahead is swallowed before the
// approval prompt polls the same descriptor), output and prompts written and
// flushed at once. Tests hand in pipes.
#include <string>
#include <string_view>

#include "error.hpp"

namespace ostlink::serve {

struct Console {
  int in = 0;
  int out = 1;
  int err = 2;

  Result<void> write_out(std::string_view text) const;
  Result<void> write_err(std::string_view text) const;
  // One line without its line feed; end of input reads as an empty line.
  // Far more than any menu answer or host name: a longer line is an error.
  static constexpr size_t kMaxLineBytes = 4096;
  Result<std::string> read_line() const;
};

}  // namespace ostlink::serve
