// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/after_removal.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sys/fd.hpp"

namespace ostlink {
namespace {

const RemovedKey kGone{"SHA256:gone", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"};
const RemovedKey kOther{"SHA256:other", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBPfnASfnPnQkQBo2RaD1tbqa2ClQ0fDlC7zfcrIeRmZ"};

// What the run leaves on standard error: the query's warning.
struct ErrPipe {
  sys::Fd read, write;
  ErrPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read.reset(fds[0]), write.reset(fds[1]);
  }
  sys::Console console() const { return sys::Console{-1, -1, write.get()}; }
  std::string text() {
    write.reset();
    return sys::read_all(read.get()).value_or("<read failed>");
  }
};

// A loopback port that refuses connections: bound, never listening.
struct ClosedPort {
  sys::Fd socket;
  uint16_t port = 0;
  ClosedPort() {
    socket.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t size = sizeof address;
    EXPECT_EQ(::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port = ntohs(address.sin_port);
  }
};

// Every way in a removal could not close is named for each key it concerns;
// the command only while sshd was not asked; a CA always, since no plain-key
// query shows a certificate.
TEST(AfterRemoval, NamesEveryWayLeftOpen) {
  struct Case {
    const char* why;
    std::vector<LeftOpen> left;
    std::optional<std::string> command, ca;
    std::vector<std::string> faults;
  };
  const std::vector<Case> cases = {
      {"nothing left open", {}, {}, {}, {}},
      {"a file for one key", {{"SHA256:gone", "/k2 (not owned)"}}, {}, {},
       {"SHA256:gone may still log in through /k2 (not owned)"}},
      {"an unreadable file for every key", {{"", "/k2 (it cannot be read)"}}, {}, {},
       {"SHA256:gone may still log in through /k2 (it cannot be read)",
        "SHA256:other may still log in through /k2 (it cannot be read)"}},
      {"a command, unasked", {}, std::string("/bin/keys %u"), {},
       {"SHA256:gone may still log in through AuthorizedKeysCommand /bin/keys %u",
        "SHA256:other may still log in through AuthorizedKeysCommand /bin/keys %u"}},
      {"a CA", {}, {}, std::string("/etc/ssh/ca.pub"),
       {"SHA256:gone may still log in through a certificate signed by a CA of TrustedUserCAKeys /etc/ssh/ca.pub",
        "SHA256:other may still log in through a certificate signed by a CA of TrustedUserCAKeys /etc/ssh/ca.pub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto view = sshd::default_account_view("alice", "/home/alice");
    view.authorized_keys_command = c.command;
    view.trusted_user_ca_keys = c.ca;
    ErrPipe err;
    EXPECT_EQ(after_removal({kGone, kOther}, c.left, view, nullptr, err.console()), c.faults);
    EXPECT_EQ(err.text(), "");
  }
}

// An sshd that cannot be reached is said once, however many keys, and the
// command it would have answered for is named.
TEST(AfterRemoval, UnreachableSshdIsSaidOnce) {
  const ClosedPort closed;
  auto view = sshd::default_account_view("alice", "/home/alice");
  view.authorized_keys_command = "/bin/keys";
  sshd::KeyQuery query({.host = "127.0.0.1", .port = closed.port, .account = "alice"});
  ErrPipe err;
  const auto faults = after_removal({kGone, kOther}, {}, view, &query, err.console());
  EXPECT_EQ(faults, (std::vector<std::string>{"SHA256:gone may still log in through AuthorizedKeysCommand /bin/keys",
                                              "SHA256:other may still log in through AuthorizedKeysCommand /bin/keys"}));
  const auto text = err.text();
  EXPECT_TRUE(text.starts_with(fmt::format("warning: could not ask sshd at 127.0.0.1:{} whether it still admits the "
                                           "removed key (",
                                           closed.port)))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
}  // namespace ostlink
