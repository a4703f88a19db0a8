// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Feeds bytes as a process's command line (NUL-separated, as /proc gives it)
// to the reader of sshd's -f and -o: each -o found is a word of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sshd/sshd_program.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.size(), text.find('\0', at));
    argv.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  const auto line = ostlink::sshd::read_sshd_command_line(argv);
  for (const auto& option : line.options) {
    if (text.find(option) == std::string::npos) std::abort();
  }
  return 0;
}
