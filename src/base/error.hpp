// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// AppError is the one error every fallible operation ends up as. The wrapped
// kinds convert into it implicitly, so a call site passes an error up with
// `return std::unexpected(r.error());` and never wraps it by hand. Only the
// process entry prints it.
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "protocol/json_error.hpp"
#include "protocol/protocol_error.hpp"
#include "sys/io_error.hpp"

namespace ostlink {

// Errors of the SSH client library (libssh's session error text).
struct SshError {
  std::string text;
};

// Errors of the SSH key library (parsing, encoding, deriving keys).
struct SshKeyError {
  std::string text;
};

class AppError {
 public:
  struct Message {
    std::string text;
  };
  // The person ended the input at a prompt (Ctrl-D): a cancel, not a fault;
  // the command that asked decides how it ends.
  struct EndOfInput {};
  using Variant = std::variant<Message, sys::IoError, protocol::JsonError,
                               protocol::ProtocolError, SshError, SshKeyError, EndOfInput>;

  AppError(Message m) : value_(std::move(m)) {}
  AppError(EndOfInput e) : value_(e) {}
  AppError(sys::IoError e) : value_(std::move(e)) {}
  AppError(protocol::JsonError e) : value_(std::move(e)) {}
  AppError(protocol::ProtocolError e) : value_(std::move(e)) {}
  AppError(SshError e) : value_(std::move(e)) {}
  AppError(SshKeyError e) : value_(std::move(e)) {}

  const Variant& value() const { return value_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&value_); }

  // What the user reads after "error: ".
  std::string text() const;
  // Names the variant; never shown to users.
  std::string debug() const;

 private:
  Variant value_;
};

// The usual way to fail with a text the program words itself.
inline std::unexpected<AppError> message_error(std::string text) {
  return std::unexpected(AppError(AppError::Message{std::move(text)}));
}

template <class T>
using Result = std::expected<T, AppError>;

}  // namespace ostlink

template <>
struct fmt::formatter<ostlink::AppError> : fmt::formatter<std::string_view> {
  auto format(const ostlink::AppError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
