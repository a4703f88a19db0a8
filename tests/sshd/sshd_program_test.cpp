// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/sshd_program.hpp"

#include <gtest/gtest.h>

namespace ostlink::sshd {
namespace {

using Words = std::vector<std::string>;

// A running sshd's -f and -o, read as sshd's own option letters read them:
// a value glued on or in the next word, flags bundled, the last -f winning.
TEST(ReadSshdCommandLine, FindsTheFileAndTheSettings) {
  const struct {
    std::string_view why;
    Words argv;
    std::string config;  // empty: none
    Words options;
  } cases[] = {
      {"none", {"/usr/sbin/sshd", "-D"}, "", {}},
      {"a separate value", {"sshd", "-D", "-f", "/etc/ssh/b", "-E", "/log"}, "/etc/ssh/b", {}},
      {"glued and bundled", {"sshd", "-Df/etc/ssh/c", "-oMaxAuthTries=2", "-o", "UseDNS yes"}, "/etc/ssh/c",
       {"MaxAuthTries=2", "UseDNS yes"}},
      {"the last -f wins", {"sshd", "-f", "/a", "-f", "/b"}, "/b", {}},
      {"a value that looks like an option", {"sshd", "-p", "-f", "-E", "-o"}, "", {}},
      {"-f without its value", {"sshd", "-D", "-f"}, "", {}},
      {"nothing after --", {"sshd", "--", "-f", "/a"}, "", {}},
      {"the title of a 9.x listener",
       {"sshd: /usr/sbin/sshd -D -f /etc/ssh/d -o MaxAuthTries=3 [listener] 0 of 10-100 startups"}, "/etc/ssh/d",
       {"MaxAuthTries=3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = read_sshd_command_line(c.argv);
    EXPECT_EQ(got.config ? got.config->string() : "", c.config);
    EXPECT_EQ(got.options, c.options);
  }
}

}  // namespace
}  // namespace ostlink::sshd
