// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/listening_program.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/platform.hpp"
#include "sys/self_exe.hpp"

namespace ostlink::sys {
namespace {

// Only sockets in LISTEN state on the port count, in either table's form.
TEST(ListeningInodes, PicksListenersOnThePort) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12345 1\n"
      "   1: 0100007F:0016 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 777 1\n"
      "   2: 0100007F:08AE 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 999 1\n"
      "   3: 00000000000000000000000001000000:0016 00000000000000000000000000000000:0000 0A 0:0 0:0 0 0 0 4242 1\n"
      "   4: garbage\n";
  EXPECT_EQ(listening_inodes(table, 22), (std::set<unsigned long>{4242, 12345}));
  EXPECT_EQ(listening_inodes(table, 2222), (std::set<unsigned long>{999}));
  EXPECT_TRUE(listening_inodes(table, 23).empty());
}

// The process behind a port is found by its socket: here, this very test.
TEST(ListeningProgram, FindsTheProcessOnAPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto name = self_exe()->filename().string().substr(0, 15);  // the kernel keeps 15 bytes
  const auto found = listening_program(ntohs(addr.sin_port), name);
  const auto other = listening_program(ntohs(addr.sin_port), "sshd");
  ::close(fd);
  if (platform_name() == "macos") {  // not told there
    EXPECT_FALSE(found.has_value());
    return;
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->pid, ::getpid());
  EXPECT_EQ(found->program, *self_exe());
  EXPECT_FALSE(other.has_value());
}

}  // namespace
}  // namespace ostlink::sys
