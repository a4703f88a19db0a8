// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The two terminal questions `serve` asks: is standard input a terminal at
// all, and is there something to read before a deadline. The poll reports an
// interruption instead of retrying, so the caller recomputes the time left.
#include <expected>

#include "sys/io_error.hpp"

namespace ostlink::sys {

bool is_terminal(int fd);

struct TerminalSize {
  unsigned columns = 0;
  unsigned rows = 0;  // either may be 0 when the terminal never said
};

// The window size of the terminal on `fd`; an error (ENOTTY) for anything
// that is not a terminal.
std::expected<TerminalSize, IoError> terminal_size(int fd);

enum class InputState {
  Readable,     // data, or end of input, can be read without blocking
  HangUp,       // only a hang-up or error condition: nothing will ever arrive
  TimedOut,
  Interrupted,  // a signal arrived; wait again with the time that is left
};

// Throws away what was typed on the terminal `fd` and not read yet, so an
// answer can only come from keys pressed after this call. Not a terminal
// (a pipe in tests, --yes runs): nothing to discard, no error.
std::expected<void, IoError> discard_typeahead(int fd);

// Waits at most `timeout_ms` milliseconds (0 checks without waiting).
std::expected<InputState, IoError> wait_readable(int fd, int timeout_ms);

}  // namespace ostlink::sys
