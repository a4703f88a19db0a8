// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace ostlink {
namespace {

// Checks the text an AppError shows for each kind of failure it can hold, and that an error of a
// lower layer turns into an AppError on its way up. The table builds its errors by implicit
// conversion and compares text(). The second test calls fails_with_protocol(), whose inner result
// always holds a ProtocolError, so the error branch is the one that runs.
Result<int> fails_with_protocol() {
  std::expected<int, protocol::ProtocolError> inner = std::unexpected(protocol::ProtocolError::bad_encoding());
  if (!inner) return std::unexpected(inner.error());  // converts without wrapping by hand
  return *inner;
}

// Each variant shows the text the user must read after "error: ".
TEST(AppError, DisplayTextPerVariant) {
  const struct {
    const char* why;
    AppError error;
    std::string text;
  } cases[] = {
      {"message unchanged", AppError::Message{"pairing code expired"}, "pairing code expired"},
      {"empty message", AppError::Message{""}, ""},
      {"os error", sys::IoError::from_errno(ENOENT), "No such file or directory (os error 2)"},
      {"os error about a file", sys::IoError::from_errno(EACCES).about("cannot write /root/.ssh/authorized_keys"),
       "cannot write /root/.ssh/authorized_keys: Permission denied (os error 13)"},
      {"the deeper context stays", sys::IoError::from_errno(EACCES).about("cannot open /a").about("cannot lock /b"),
       "cannot open /a: Permission denied (os error 13)"},
      {"own io message", sys::IoError::custom("failed to write whole buffer"), "failed to write whole buffer"},
      {"json", protocol::JsonError{"syntax error"}, "syntax error"},
      {"protocol", protocol::ProtocolError::bad_payload("missing or invalid required field"),
       "pairing payload is invalid: missing or invalid required field"},
      {"ssh", SshError{"Connection refused"}, "SSH error: Connection refused"},
      {"ssh key", SshKeyError{"bad blob"}, "SSH key error: bad blob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.error.text(), c.text);
  }
}

// A wrapped error travels up unchanged into the matching variant.
TEST(AppError, ConvertsWrappedErrors) {
  auto r = fails_with_protocol();
  // Must stop the test here on a value: error() on a result that holds one is undefined.
  ASSERT_FALSE(r);
  // debug() names the variant and the error inside it, which the user's text on the next line does
  // not.
  EXPECT_EQ(r.error().debug(), "Protocol(BadEncoding)");
  EXPECT_EQ(fmt::format("{}", r.error()), "pairing code is not valid Base45");
}

}  // namespace
}  // namespace ostlink
