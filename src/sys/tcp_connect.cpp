// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/tcp_connect.hpp"

#include <cerrno>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>

namespace ostlink::sys {
namespace {

// Resolves a host name and tries its addresses one after another until one connects. resolve turns
// the name into an owned list; tcp_connect walks it and hands each entry to attempt, which starts
// a non-blocking connect and waits for the outcome in wait_fd. A failed address leaves only its
// error text behind and the next one is tried, while a passed deadline ends the whole walk.
struct AddrInfoDeleter {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoDeleter>;

std::unexpected<TcpConnectError> failure(TcpConnectError::Kind kind, std::string text = {}) {
  return std::unexpected(TcpConnectError{kind, std::move(text)});
}

std::expected<AddrInfo, TcpConnectError> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Takes ownership before rc is looked at, so every return below frees the list.
  AddrInfo owned(found);
  if (rc == EAI_NONAME || (rc == 0 && !found)) return failure(TcpConnectError::Kind::Unresolved);
  // EAI_SYSTEM means the cause is in errno, so it is read from there and not from gai_strerror.
  if (rc == EAI_SYSTEM) return failure(TcpConnectError::Kind::Failed, IoError::last().text());
  if (rc != 0) return failure(TcpConnectError::Kind::Failed, ::gai_strerror(rc));
  return owned;
}

std::expected<Fd, IoError> nonblocking_socket(const addrinfo& a) {
  Fd fd(::socket(a.ai_family, a.ai_socktype, a.ai_protocol));
  if (!fd) return std::unexpected(IoError::last());
  // Set with fcntl: not every platform has the socket() type flags.
  int flags = ::fcntl(fd.get(), F_GETFL);
  // F_SETFL replaces the whole set of status flags, hence the read first and the OR.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    return std::unexpected(IoError::last());
  }
  return fd;
}

// One attempt; nullopt when the deadline passed while it was pending.
std::expected<std::optional<Fd>, IoError> attempt(const addrinfo& a, Deadline deadline) {
  auto fd = nonblocking_socket(a);
  if (!fd) return std::unexpected(fd.error());
  if (::connect(fd->get(), a.ai_addr, a.ai_addrlen) == 0) return std::move(*fd);
  // An interrupted connect goes on in the background, just like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(IoError::last());
  auto ready = wait_fd(fd->get(), POLLOUT, deadline);
  if (!ready) return std::unexpected(ready.error());
  // An empty optional, not an error: the caller must stop here, whereas an error sends it to the
  // next address.
  if (!*ready) return std::optional<Fd>();
  // Writable only means that the connect has finished. SO_ERROR tells how: 0 when connected,
  // ECONNREFUSED when the peer refused.
  int error = 0;
  socklen_t len = sizeof error;
  if (::getsockopt(fd->get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0) return std::unexpected(IoError::last());
  if (error != 0) return std::unexpected(IoError::from_errno(error));
  return std::move(*fd);
}

}  // namespace

std::expected<Fd, TcpConnectError> tcp_connect(const std::string& host, uint16_t port, Deadline deadline) {
  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected(addresses.error());
  std::string last_error;
  for (const addrinfo* a = addresses->get(); a; a = a->ai_next) {
    // Also catches a lookup that used up the time, before a socket is opened for nothing.
    if (std::chrono::steady_clock::now() >= deadline) return failure(TcpConnectError::Kind::TimedOut);
    auto fd = attempt(*a, deadline);
    if (!fd) {
      last_error = fd.error().text();
      continue;
    }
    if (!*fd) return failure(TcpConnectError::Kind::TimedOut);
    return std::move(**fd);
  }
  return failure(TcpConnectError::Kind::Failed, last_error);
}

}  // namespace ostlink::sys
