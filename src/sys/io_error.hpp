// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// An operating-system or I/O failure. One built from an errno value shows as
// "{description} (os error {code})"; one the program words itself shows its
// message alone.
#include <cerrno>
#include <string>

#include <fmt/format.h>

namespace ostlink::sys {

struct IoError {
  int code = 0;         // errno value; 0 when `message` stands alone
  std::string message;  // own wording, used when code == 0
  std::string context;  // what was being done to which file, e.g. "cannot read /a/b"

  static IoError from_errno(int code) { return IoError{code, {}}; }
  static IoError last() { return from_errno(errno); }
  static IoError custom(std::string message) { return IoError{0, std::move(message)}; }

  // The same error said about a file, so the user learns which one failed:
  // "cannot write /root/.ssh/authorized_keys: Permission denied (os error 13)".
  // A context already given by a deeper call is kept: it is the more exact.
  IoError about(std::string what) const {
    IoError e = *this;
    if (e.context.empty()) e.context = std::move(what);
    return e;
  }

  std::string text() const;
};

}  // namespace ostlink::sys

template <>
struct fmt::formatter<ostlink::sys::IoError> : fmt::formatter<std::string_view> {
  auto format(const ostlink::sys::IoError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
