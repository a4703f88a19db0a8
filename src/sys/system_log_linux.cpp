// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/system_log.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fd.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sys {
namespace {

// glibc's syslog(3) writes to /dev/log on a blocking socket: a daemon that
// stops reading (hung, or a socket nobody serves) stops the caller for good
// once the socket's small queue is full, with a pairing window open. We send
// the very datagram syslog(3) would send, on a socket of our own that waits
// a bounded time and then drops the line.
constexpr auto kSendWait = std::chrono::seconds(1);
constexpr const char* kLogPath = "/dev/log";

// "<PRI>Mmm dd hh:mm:ss ostlink[PID]: TEXT" in local time, as syslog(3)
// writes it locally; the daemon adds the host name.
std::string datagram(LogLevel level, std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) std::strftime(stamp, sizeof stamp, "%b %e %T", &local);
  return fmt::format("<{}>{} ostlink[{}]: {}", LOG_AUTHPRIV | syslog_priority(level), stamp, ::getpid(), line);
}

// A stream /dev/log (older syslog-ng) takes the same text ended by a NUL.
Fd connect_log(int type) {
  Fd fd(::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fd;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kLogPath);
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && !(type == SOCK_STREAM && errno == EINPROGRESS)) {
    const int error = errno;  // the caller tells a stream socket by it
    fd.reset();
    errno = error;
  }
  return fd;
}

void send_bounded(int fd, std::string_view data) {
  const auto deadline = std::chrono::steady_clock::now() + kSendWait;
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    auto ready = wait_fd(fd, POLLOUT, deadline);
    if (!ready || !*ready) return;  // the daemon is not reading: the line is dropped
  }
}

}  // namespace

void write_system_log(LogLevel level, std::string_view line) noexcept {
  try {
    std::string text = datagram(level, line);
    Fd fd = connect_log(SOCK_DGRAM);
    if (!fd && errno == EPROTOTYPE) {
      fd = connect_log(SOCK_STREAM);
      text += '\0';
    }
    if (fd) send_bounded(fd.get(), text);
  } catch (...) {  // out of memory for the text: the line is lost, nothing else
  }
}

}  // namespace ostlink::sys
