// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Runs an outside program without a shell: argv vector, PATH search, standard
// input from /dev/null, standard output and standard error captured, and a
// deadline of our own on top of whatever limits the program sets itself.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "sys/io_error.hpp"

namespace ostlink::sys {

struct ChildOutput {
  bool success = false;  // exited with status 0
  int exit_status = -1;  // -1 when ended by a signal
  bool timed_out = false;  // killed (and reaped) at our deadline
  std::string out;
  std::string err;
};

// Fails only when the program cannot be started (e.g. not on PATH: ENOENT).
// A program still running after `limit` is killed and reaped, and what it
// wrote until then is returned with timed_out set.
std::expected<ChildOutput, IoError> run_captured(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit);

}  // namespace ostlink::sys
