// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// A y/N answer read from the terminal that a signal answers too: Ctrl-C,
// SIGTERM or SIGHUP while the question waits is a "no" at once, so a stop
// from a service manager or a closed terminal never waits for a person, and
// nothing typed afterwards can say yes. For commands without an event loop
// (the loop of `serve` watches its own signals).
#include <expected>
#include <variant>

#include "sys/console.hpp"

namespace ostlink::sys {

struct Answered {
  bool yes = false;
};
struct Signalled {
  int signal = 0;
};

// Reads one line from `console.in`; end of input is an empty line (no).
std::expected<std::variant<Answered, Signalled>, IoError> read_answer_or_signal(const Console& console);

// Ends the process by `signal_number` with its default action, so whoever
// sent it sees the status it expects.
[[noreturn]] void exit_by_signal(int signal_number);

}  // namespace ostlink::sys
