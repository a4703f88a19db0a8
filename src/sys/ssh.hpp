// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Owning handles for libssh and OpenSSL objects.
#include <memory>

#include <libssh/libssh.h>
#include <openssl/evp.h>

namespace ostlink::sys {

// Each deleter lets a std::unique_ptr own a C handle, so the matching free call runs when the
// owner is reset or leaves scope; a null handle never reaches the deleter. ssh_free also frees the
// channels of its session, so an SshChannel must go before its SshSession: declare the session
// first.
struct SshKeyDeleter {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

struct SshSessionDeleter {
  void operator()(ssh_session s) const {
    // Closes the connection while the session still exists; after ssh_free the handle is gone.
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SshSession = std::unique_ptr<std::remove_pointer_t<ssh_session>, SshSessionDeleter>;

struct SshChannelDeleter {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
using SshChannel = std::unique_ptr<std::remove_pointer_t<ssh_channel>, SshChannelDeleter>;

struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;

}  // namespace ostlink::sys
