#pragma once
// Runs an outside program without a shell: argv vector, PATH search, standard
// input from /dev/null, standard output and standard error captured.
#include <expected>
#include <string>
#include <vector>

#include "sys/io_error.hpp"

namespace ostlink::sys {

struct ChildOutput {
  bool success = false;  // exited with status 0
  int exit_status = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Fails only when the program cannot be started (e.g. not on PATH: ENOENT).
std::expected<ChildOutput, IoError> run_captured(const std::vector<std::string>& argv);

}  // namespace ostlink::sys
