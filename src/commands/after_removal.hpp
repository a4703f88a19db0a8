// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What remove says once the files changed: sshd's own word on each removed
// key, and every way it may still come in that remove could not close (a
// file it could not change, an AuthorizedKeysCommand, a CA). A revoked key
// that still logs in is never reported as removed.
#include <string>
#include <vector>

#include "sshd/account_view.hpp"
#include "sshd/key_query.hpp"
#include "sys/console.hpp"

namespace ostlink {

struct RemovedKey {
  std::string fingerprint;
  std::string identity;  // "type base64"
};

// A way in left open: `through` for one key (by fingerprint), or for every
// key when `fingerprint` is empty (a file that could not be read).
struct LeftOpen {
  std::string fingerprint;
  std::string through;
};

// The faults, one line each ("sshd still admits SHA256:... for alice after
// the removal", "SHA256:... may still log in through ..."); empty when sshd
// no longer admits any key and nothing was left open. A query that could
// not be made says so on standard error, once. `query` null: not asked.
std::vector<std::string> after_removal(const std::vector<RemovedKey>& keys, const std::vector<LeftOpen>& left,
                                       const sshd::AccountView& view, sshd::KeyQuery* query,
                                       const sys::Console& console);

}  // namespace ostlink
