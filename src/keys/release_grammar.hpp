// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What changed, release by release, in how sshd reads an authorized_keys
// line and which keys it refuses before reading any file. Each entry names
// the first release of OpenSSH portable that behaves so; the builds of 8.0 to
// 10.2 were run to confirm them.
#include <span>

#include "keys/sshd_release.hpp"

namespace ostlink::keys {

struct ReleaseGrammar {
  bool security_keys = true;     // sk-ssh-ed25519@, sk-ecdsa-sha2-nistp256@ (8.2)
  bool webauthn_name = true;     // webauthn-sk-ecdsa-sha2-nistp256@ at line start (8.3)
  bool touch_required = true;    // [no-]touch-required (8.2)
  bool verify_required = true;   // [no-]verify-required (8.4)
  bool permit_limit = true;      // more than 4096 permitopen/permitlisten refuse the line (8.2)
  bool environment_limit = true; // environment= first one wins, more than 1024 names refuse (8.7)
  bool utc_expiry = true;        // expiry-time takes Z/UTC and must be read whole (9.1)
  bool mask_needs_digit = true;  // a from= mask must start with a digit (9.1)
  bool mask_strtonum = true;     // a from= mask past the family's width is an error, not a pattern (10.0)
  bool required_rsa_size = true; // RequiredRSASize refuses small RSA keys before any file (9.1)
  bool dsa = false;              // ssh-dss keys exist at all (gone from the default build in 9.8)
  bool short_blob_names = false; // "ED25519", "rsa" inside a key blob (dropped in 9.9)
};

// The grammar of `release`; an unknown release gets the newest one here.
ReleaseGrammar grammar_of(const SshdRelease& release);

// One release of each grammar, newest first: what an unknown sshd may be.
std::span<const SshdRelease> distinct_grammars();

}  // namespace ostlink::keys
