// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/peer_cred.hpp"

#include <sys/socket.h>

namespace ostlink::sys {

// Asks the kernel for the user ID it recorded for the peer when the connection was set up. Built
// without OSTLINK_HAVE_SO_PEERCRED, it returns an error instead.
std::expected<uid_t, IoError> peer_uid(int socket_fd) {
#ifdef OSTLINK_HAVE_SO_PEERCRED
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IoError::last());
  }
  return cred.uid;
#else
  (void)socket_fd;
  return std::unexpected(IoError::custom("peer credentials are not available on this system"));
#endif
}

}  // namespace ostlink::sys
