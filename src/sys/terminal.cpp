// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/terminal.hpp"

#include <cerrno>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ostlink::sys {

// Thin wrappers over isatty, ioctl, tcflush and poll that turn a failed call into an IoError. They
// keep no state and do not retry.
bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::expected<TerminalSize, IoError> terminal_size(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return std::unexpected(IoError::last());
  return TerminalSize{ws.ws_col, ws.ws_row};
}

std::expected<void, IoError> discard_typeahead(int fd) {
  if (!is_terminal(fd)) return {};
  if (::tcflush(fd, TCIFLUSH) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<InputState, IoError> wait_readable(int fd, int timeout_ms) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  const int rc = ::poll(&p, 1, timeout_ms);
  if (rc < 0) {
    if (errno == EINTR) return InputState::Interrupted;
    return std::unexpected(IoError::last());
  }
  if (rc == 0) return InputState::TimedOut;
  // Tested first because a hang-up can come with data still unread: POLLIN with POLLHUP is
  // Readable, POLLHUP alone is HangUp.
  if (p.revents & POLLIN) return InputState::Readable;
  // poll returns 1, not -1, for a descriptor that is not open, so errno says nothing and EBADF is
  // supplied here.
  if (p.revents & POLLNVAL) return std::unexpected(IoError::from_errno(EBADF));
  return InputState::HangUp;
}

}  // namespace ostlink::sys
