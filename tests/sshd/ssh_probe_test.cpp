// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/ssh_probe.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace ostlink::sshd {
namespace {

// What a server's first bytes say: the greeting may come in pieces, and only
// OpenSSH's own refusal line counts as its penalties.
TEST(ClassifyGreeting, TellsSshFromPenaltiesFromAnythingElse) {
  const struct {
    std::string_view bytes;
    Greeting greeting;
  } cases[] = {
      {"SSH-2.0-OpenSSH_10.2\r\n", Greeting::Ssh},
      {"SSH-", Greeting::Ssh},
      {"Not allowed at this time\r\n", Greeting::Penalised},
      {"Not allowed at this time", Greeting::Penalised},  // the line ending still on its way
      {"Not allowed", Greeting::NotSsh},                  // too little to tell
      {"not allowed at this time\r\n", Greeting::NotSsh},
      {"Exceeded MaxStartups\r\n", Greeting::NotSsh},
      {"HTTP/1.1 400 Bad Request\r\n", Greeting::NotSsh},
      {"SSH", Greeting::NotSsh},
      {"", Greeting::NotSsh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(classify_greeting(c.bytes), c.greeting);
  }
}

}  // namespace
}  // namespace ostlink::sshd
