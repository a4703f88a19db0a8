// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// One answer to "what does sshd make of this line", shared by everything that
// asks: `list`, the lock-out guard of `remove`, "already present" when a key
// is added, and the sweep of leftover pairing lines. It follows sshd's own
// checks for a plain key offered: options that parse, no principals= without
// cert-authority, no cert-authority (that line is for certificates), the
// expiry time against the clock, and from= against the client address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keys/sshd_line.hpp"
#include "keys/sshd_options.hpp"
#include "keys/sshd_rules.hpp"

namespace ostlink::keys {

enum class FromVerdict {
  Any,         // no from= option
  Permits,     // the client address is let in
  Refuses,     // it is kept out
  CannotTell,  // the answer depends on a host name sshd would look up (UseDNS)
};

struct LineVerdict {
  std::optional<SshdLine> line;  // nullopt: sshd reads no key from it
  std::string no_key;            // why, when there is no key
  SshdOptions options;
  std::string refusal;  // why sshd refuses the line for any login; empty: it does not
  bool expired = false;
  FromVerdict from = FromVerdict::Any;
  // Some release the sshd may be lets the key in through this line, for
  // some client or later / for the client judged, now. Equal to accepted()
  // and admits_now() when the release is known.
  bool may_be_accepted = false;
  bool may_admit_now = false;

  bool holds_key() const { return line.has_value(); }
  // sshd admits the key through this line for some client, now or later.
  bool accepted() const { return holds_key() && refusal.empty(); }
  bool forced_command() const { return options.command.has_value(); }
  // A login from the client judged, now, with a shell of its own.
  bool admits_now() const {
    return accepted() && !expired && (from == FromVerdict::Any || from == FromVerdict::Permits);
  }
};

// `client_ip` is the address of the connection being judged (the first
// field of SSH_CONNECTION); without it from= is CannotTell, as it is for a
// host-name entry that could turn the answer when sshd runs with UseDNS.
// `rules` are those of the sshd that reads the line.
LineVerdict judge_line(std::string_view line, uint64_t now, std::optional<std::string_view> client_ip,
                       const SshdRules& rules = {});

// sshd's match_host_and_ip with UseDNS off (its default): the host name is
// the address text. 1 admitted, 0 not, -1 an error in the list. The release
// decides how a network's mask is read (an unknown one: the newest).
int sshd_from_match(std::string_view client_ip, std::string_view patterns, const SshdRelease& release = {});

// Whether a from= list could be answered otherwise than `admitted` when sshd
// looks the client's name up (UseDNS yes): it holds a name pattern that
// could turn that answer.
bool from_depends_on_dns(std::string_view patterns, bool admitted);

// The client address of SSH_CONNECTION ("client port server port").
std::optional<std::string> client_address(std::string_view ssh_connection);

}  // namespace ostlink::keys
