// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/peer_cred.hpp"

#include <unistd.h>

namespace ostlink::sys {

std::expected<uid_t, IoError> peer_uid(int socket_fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket_fd, &uid, &gid) != 0) return std::unexpected(IoError::last());
  return uid;
}

}  // namespace ostlink::sys
