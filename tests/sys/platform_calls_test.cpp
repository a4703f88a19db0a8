// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// The calls each platform makes its own way (a pipe2 or pipe and fcntl,
// SO_PEERCRED or getpeereid), held to the one promise of their header; the
// macos-like build runs these on the macOS files.
#include <array>
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/fd.hpp"
#include "sys/peer_cred.hpp"
#include "sys/pipe.hpp"
#include "sys/temp_dir.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sys {
namespace {

// Neither end may reach a program started meanwhile; bytes go one way.
TEST(MakePipe, BothEndsCloseOnExecAndCarryBytes) {
  auto p = make_pipe();
  ASSERT_TRUE(p) << p.error().text();
  for (int fd : {p->read.get(), p->write.get()}) {
    const int flags = ::fcntl(fd, F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
  }
  EXPECT_EQ(::fcntl(p->read.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_EQ(::fcntl(p->write.get(), F_GETFL) & O_ACCMODE, O_WRONLY);
  ASSERT_TRUE(write_all(p->write.get(), "ping"));
  p->write.reset();
  EXPECT_EQ(read_all(p->read.get()).value(), "ping");
}

// The uid is the peer's, as the kernel knows it, not ours: a child that has
// become another user connects, and its uid comes back.
TEST(PeerUid, IsTheConnectingProcesssUser) {
  std::array<int, 2> pair{};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()), 0);
  const Fd a(pair[0]), b(pair[1]);
  EXPECT_EQ(peer_uid(a.get()).value(), ::geteuid());

  auto not_a_socket = make_pipe();
  ASSERT_TRUE(not_a_socket);
  EXPECT_FALSE(peer_uid(not_a_socket->read.get()));

  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  auto dir = TempDir::create("/tmp", "ostlink-peer-");
  ASSERT_TRUE(dir);
  ASSERT_EQ(::chmod(dir->path().c_str(), 0755), 0);
  const std::string path = (dir->path() / "s").string();
  const Fd listener(::socket(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  path.copy(addr.sun_path, path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  constexpr uid_t kOther = 65534;
  constexpr gid_t kOtherGroup = 65533;  // not the uid's number, so the two cannot be mixed up
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::setgid(kOtherGroup) == 0 && ::setuid(kOther) == 0 &&
                    ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::_exit(ok ? 0 : 1);  // the kernel keeps who connected past the close
  }
  // Bounded: a child that never connects fails the test instead of hanging it.
  const auto ready = wait_fd(listener.get(), POLLIN, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (!ready || !*ready) ::kill(child, SIGKILL);
  const Fd conn(ready && *ready ? ::accept(listener.get(), nullptr, nullptr) : -1);
  const auto uid = conn ? peer_uid(conn.get()) : std::unexpected(IoError::last());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(conn);
  EXPECT_EQ(uid.value(), kOther);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace ostlink::sys
