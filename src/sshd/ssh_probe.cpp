// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/ssh_probe.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "sys/fd.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sshd {
namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(std::chrono::milliseconds limit) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return fmt::format("{} second{}", whole, whole == 1 ? "" : "s");
}

// Connected: an SSH server speaks first, with "SSH-".
std::string judge_greeting(int fd, std::chrono::milliseconds limit) {
  auto ready = sys::wait_fd(fd, POLLIN, Clock::now() + limit);
  if (!ready) return fmt::format("the connection failed: {}", ready.error());
  if (!*ready) return fmt::format("something accepted the connection, but no SSH server answered within {}",
                                  seconds(limit));
  std::array<char, 64> greeting{};
  auto n = sys::read_some(fd, greeting);
  if (!n) return fmt::format("the connection failed: {}", n.error());
  const std::string_view got(greeting.data(), *n);
  if (got.empty()) return "the connection was closed without an SSH greeting";
  if (!got.starts_with("SSH-")) return "something answered, but it is not an SSH server";
  return "an SSH server answered, but ssh-keyscan got no host key from it";
}

}  // namespace

std::string probe_ssh_server(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  auto fd = sys::tcp_connect(host, port, Clock::now() + limit);
  if (fd) return judge_greeting(fd->get(), limit);
  switch (fd.error().kind) {
    case sys::TcpConnectError::Kind::TimedOut:
      return fmt::format("the connection timed out after {}", seconds(limit));
    case sys::TcpConnectError::Kind::Unresolved:
      return fmt::format("{} does not resolve to an address", host);
    case sys::TcpConnectError::Kind::Failed:
      break;
  }
  if (fd.error().text == sys::IoError::from_errno(ECONNREFUSED).text()) return "connection refused";
  return fmt::format("the connection failed: {}", fd.error().text);
}

std::string failed_scan_message(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  const std::string found = probe_ssh_server(host, port, limit);
  return fmt::format("could not discover the SSH host key for {}:{}: {}; is sshd running on {}:{}? "
                     "(or pass --ssh-fingerprint)",
                     host, port, found, host, port);
}

}  // namespace ostlink::sshd
