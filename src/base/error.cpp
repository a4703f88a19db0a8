// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "base/error.hpp"

namespace ostlink {
namespace {

// Merges one lambda per alternative into a single callable; the using declaration puts every
// base's operator() into one overload set for std::visit to choose from. An alternative added to
// AppError::Variant needs a lambda in both visits below, or they no longer compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out because clang 16 (the fuzzing compiler) does not deduce an
// aggregate's template arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Only the two SSH kinds get a prefix here: SshError{"timeout"} reads "SSH error: timeout".
// std::visit needs one return type from all the lambdas, hence the explicit std::string for
// EndOfInput.
std::string AppError::text() const {
  return std::visit(
      Overload{
          [](const Message& m) { return m.text; },
          [](const sys::IoError& e) { return e.text(); },
          [](const protocol::JsonError& e) { return e.text; },
          [](const protocol::ProtocolError& e) { return e.text(); },
          [](const SshError& e) { return "SSH error: " + e.text; },
          [](const SshKeyError& e) { return "SSH key error: " + e.text; },
          [](const EndOfInput&) { return std::string("cancelled: end of input"); },
      },
      value_);
}

// {:?} quotes and escapes the text, so a line break inside it stays visible as \n.
std::string AppError::debug() const {
  return std::visit(
      Overload{
          [](const Message& m) { return fmt::format("Message({:?})", m.text); },
          [](const sys::IoError& e) { return fmt::format("Io({:?})", e.text()); },
          [](const protocol::JsonError& e) { return fmt::format("Json({:?})", e.text); },
          [](const protocol::ProtocolError& e) { return fmt::format("Protocol({})", e.debug()); },
          [](const SshError& e) { return fmt::format("Ssh({:?})", e.text); },
          [](const SshKeyError& e) { return fmt::format("SshKey({:?})", e.text); },
          [](const EndOfInput&) { return std::string("EndOfInput"); },
      },
      value_);
}

}  // namespace ostlink
