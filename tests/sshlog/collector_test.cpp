// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshlog/collector.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostlink::sshlog {
namespace {

const std::string kA = "SHA256:aaaa";
const std::string kB = "SHA256:bbbb";

std::string login(std::string_view user, std::string_view address, const std::string& fp) {
  return "Accepted publickey for " + std::string(user) + " from " + std::string(address) +
         " port 2222 ssh2: ED25519 " + fp;
}
std::string found_at(const std::string& fp, int line) {
  return "Accepted key ED25519 " + fp + " found at /h/.ssh/authorized_keys:" + std::to_string(line);
}

// Read newest first, the first login seen is the last one; the line sshd
// found the key at is joined from the same process just before.
TEST(Collector, KeepsTheNewestLoginOfTheAccountWithItsLine) {
  Collector c("alice", {kA, kB});
  c.backward(300, "12", login("alice", "198.51.100.2", kA));
  c.backward(299, "12", found_at(kA, 4));
  EXPECT_FALSE(c.done());  // kB is still missing
  c.backward(200, "11", login("alice", "203.0.113.7", kA));  // older, from elsewhere
  c.backward(199, "11", found_at(kA, 9));
  c.backward(150, "10", login("al", "192.0.2.1", kB));  // another account
  c.backward(100, "10", login("alicex", "192.0.2.1", kB));
  const auto found = c.take();
  ASSERT_EQ(found.size(), 1u);
  const auto& a = found.at(kA);
  EXPECT_EQ(a.time, 300);
  EXPECT_EQ(a.address, "198.51.100.2");
  EXPECT_EQ(a.port, 2222);
  EXPECT_EQ(a.file, "/h/.ssh/authorized_keys");
  EXPECT_EQ(a.line, 4u);
}

// Another connection's line, or one long before, names no line for the login.
TEST(Collector, JoinsOnlyTheSameConnectionsLine) {
  Collector other("alice", {kA});
  other.backward(300, "12", login("alice", "1.2.3.4", kA));
  other.backward(299, "13", found_at(kA, 4));
  other.backward(-1000, "12", found_at(kA, 5));  // long before: pid reused
  EXPECT_TRUE(other.done());
  EXPECT_EQ(other.take().at(kA).file, std::nullopt);

  Collector done("alice", {kA});
  done.backward(300, "12", login("alice", "1.2.3.4", kA));
  EXPECT_FALSE(done.done());  // the line may still come
  done.backward(299, "12", found_at(kA, 4));
  EXPECT_TRUE(done.done());

  // At the default log level there is no such line: the search ends once the
  // log is past the connection's time.
  Collector quiet("alice", {kA});
  quiet.backward(300, "12", login("alice", "1.2.3.4", kA));
  quiet.reached(200);
  EXPECT_FALSE(quiet.done());
  quiet.reached(-1);
  EXPECT_TRUE(quiet.done());
}

// A gzip file is read oldest first: its newest login counts, and only once
// the whole file was read.
TEST(Collector, TakesAForwardFileOnlyWhole) {
  Collector c("alice", {kA, kB});
  c.forward(100, "5", found_at(kA, 2));
  c.forward(100, "5", login("alice", "10.0.0.1", kA));
  c.forward(200, "6", login("alice", "10.0.0.2", kA));
  c.forward(210, "7", login("alice", "10.0.0.3", kB));
  c.end_forward(false);
  EXPECT_TRUE(c.take().empty());

  Collector whole("alice", {kA});
  whole.forward(100, "5", found_at(kA, 2));
  whole.forward(100, "5", login("alice", "10.0.0.1", kA));
  whole.forward(150, "6", found_at(kA, 3));
  whole.forward(160, "6", login("alice", "10.0.0.2", kA));
  whole.end_forward(true);
  EXPECT_TRUE(whole.done());
  const auto a = whole.take().at(kA);
  EXPECT_EQ(a.address, "10.0.0.2");
  EXPECT_EQ(a.line, 3u);
}

// Asked for every key (a file of too many to name), each key the log names
// for the account counts, newest first and with its line, whether read
// backward or forward; and the search never counts as done, since no set of
// keys is complete.
TEST(Collector, TakesEveryKeyOfTheAccountWhenAskedForAll) {
  Collector c("alice", {}, true);
  EXPECT_TRUE(c.wants(login("alice", "10.0.0.1", kA)));
  EXPECT_FALSE(c.wants(login("bob", "10.0.0.1", kA)));
  c.backward(300, "12", login("alice", "198.51.100.2", kA));
  c.backward(299, "12", found_at(kA, 4));
  c.backward(250, "11", login("alice", "203.0.113.7", kA));  // older
  c.backward(200, "10", login("bob", "192.0.2.1", kB));      // another account
  EXPECT_FALSE(c.done());
  c.reached(-1000);
  EXPECT_FALSE(c.done());
  auto fresh = c.fresh();
  fresh.forward(100, "5", found_at(kB, 2));
  fresh.forward(100, "5", login("alice", "10.0.0.9", kB));
  fresh.end_forward(true);
  c.take_newer(fresh.take());
  const auto found = c.take();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.at(kA).address, "198.51.100.2");
  EXPECT_EQ(found.at(kA).line, 4u);
  EXPECT_EQ(found.at(kB).address, "10.0.0.9");
  EXPECT_EQ(found.at(kB).line, 2u);
}

}  // namespace
}  // namespace ostlink::sshlog
