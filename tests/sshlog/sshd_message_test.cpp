// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/sshd_message.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::sshlog {
namespace {

// OpenSSH's way of writing a SHA-256 digest: the name, a colon, then the 32 bytes as 43 Base64
// characters without padding.
constexpr std::string_view kFp = "SHA256:8fEXTBwlU6WzGnK+SqATf0PpZ70RNLkaLrbyTkvHxco";

// What a message is read as, in one comparable line.
std::string shown(std::string_view message) {
  // The parts in the result are views into message, so the caller's text has to stay alive until
  // the strings below have copied them.
  const auto parsed = parse_sshd_message(message);
  if (const auto* l = std::get_if<AcceptedLogin>(&parsed)) {
    // The kind comes first, so a login can never compare equal to a key line.
    return "login " + std::string(l->user) + " " + std::string(l->address) + " " + std::to_string(l->port) + " " +
           std::string(l->fingerprint);
  }
  if (const auto* k = std::get_if<AcceptedKey>(&parsed)) {
    // A blank stands where the message has its last colon: "/k e:y/file:12" is shown as "/k
    // e:y/file 12", which proves the split is made there and not at an earlier colon.
    return "key " + std::string(k->fingerprint) + " " + std::string(k->file) + " " + std::to_string(k->line);
  }
  // A refusal carries no reason, so a near miss is only a useful case if it breaks a single rule;
  // with two faults it would pass for the wrong one.
  return "none";
}

// The lines sshd writes (9.2 and 10.x word them alike), and near misses.
TEST(SshdMessage, ReadsTheLoginAndTheLineItWasFoundAt) {
  const std::string fp(kFp);
  // In the certificate case the ID text is itself "a CA b", so the first " CA " is not the one
  // that leads to the CA's key, and SHA256:cert must not be returned. Port 65536 is one past the
  // largest port, and the two blanks after "for" leave an empty user.
  const struct {
    const char* why;
    std::string message;
    std::string expected;
  } cases[] = {
      {"a login", "Accepted publickey for alice from 203.0.113.7 port 50122 ssh2: ED25519 " + fp,
       "login alice 203.0.113.7 50122 " + fp},
      {"over IPv6", "Accepted publickey for alice from ::1 port 22 ssh2: ECDSA " + fp, "login alice ::1 22 " + fp},
      {"with method info after a comma", "Accepted publickey for bob from 10.0.0.1 port 1 ssh2: RSA " + fp + ", x",
       "login bob 10.0.0.1 1 " + fp},
      {"a certificate counts as its CA's key, the one authorized_keys holds",
       "Accepted publickey for alice from 1.2.3.4 port 5 ssh2: ED25519-CERT SHA256:cert ID a CA b (serial 7) CA "
       "ECDSA " + fp,
       "login alice 1.2.3.4 5 " + fp},
      {"the line found at", "Accepted key ED25519 " + fp + " found at /home/alice/.ssh/authorized_keys:3",
       "key " + fp + " /home/alice/.ssh/authorized_keys 3"},
      {"a path with colons and spaces", "Accepted key RSA " + fp + " found at /k e:y/file:12",
       "key " + fp + " /k e:y/file 12"},
      {"a certificate's CA found at",
       "Accepted certificate ID \"x\" (serial 3) signed by CA ED25519 " + fp + " found at /etc/ssh/ca:2",
       "key " + fp + " /etc/ssh/ca 2"},
      {"a failed login", "Failed publickey for alice from 1.2.3.4 port 5 ssh2: ED25519 " + fp, "none"},
      {"a partial login is no login yet", "Partial publickey for alice from 1.2.3.4 port 5 ssh2: ED25519 " + fp,
       "none"},
      {"a password login names no key", "Accepted password for alice from 1.2.3.4 port 5 ssh2", "none"},
      {"a port out of range", "Accepted publickey for alice from 1.2.3.4 port 65536 ssh2: ED25519 " + fp, "none"},
      {"no fingerprint", "Accepted publickey for alice from 1.2.3.4 port 5 ssh2: ED25519", "none"},
      {"no user", "Accepted publickey for  from 1.2.3.4 port 5 ssh2: ED25519 " + fp, "none"},
      {"line 0", "Accepted key ED25519 " + fp + " found at /a:0", "none"},
      {"no line number", "Accepted key ED25519 " + fp + " found at /a", "none"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure; EXPECT_EQ then lets the remaining cases run.
    SCOPED_TRACE(c.why);
    EXPECT_EQ(shown(c.message), c.expected);
  }
}

}  // namespace
}  // namespace ostlink::sshlog
