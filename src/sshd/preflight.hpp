// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Before the pairing code is shown, serve plays the phone's first steps
// itself: it connects to the SSH server, checks the host key the code will
// pin, and asks whether the server would take the temporary key, with a
// public-key query that carries no signature (the server answers PK_OK or
// failure; no session is opened and the forced command never runs). A
// refusal is then a clear error while the person is still watching, instead
// of a code that cannot work and ends in "pairing code expired".
//
// The connection also gives the server's identification string, which says
// which expiry-time form that sshd reads, so it is opened before the
// restricted line is written and asked only once the line is there.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.hpp"
#include "sys/console.hpp"
#include "sys/fd.hpp"
#include "sys/ssh.hpp"

namespace ostlink::sshd {

inline constexpr std::chrono::seconds kPreflightLimit{3};

// Where the check connects: the advertised host itself when it is one of this
// host's own addresses, else the loopback on the same port (a public address
// behind NAT usually cannot be reached from inside).
struct PreflightTarget {
  std::string host;
  bool substitute = false;  // not the advertised host
};
PreflightTarget preflight_target(const std::string& advertised_host);

class Preflight {
 public:
  struct Settings {
    std::string advertised_host;
    uint16_t port = 0;
    std::string account;
    std::string fingerprint;           // what the pairing code will pin
    bool fingerprint_given = false;    // from --ssh-fingerprint, not discovered
    bool check = true;                 // false: only read the identification
    std::chrono::milliseconds limit = kPreflightLimit;
  };

  // Connects and compares the host key. Fails only when the key differs from
  // the one the code will pin at the address the phone uses; a server that
  // cannot be reached, or a substitute address that leads to another server,
  // leaves a one-line warning and a check that is skipped.
  static Result<Preflight> open(Settings settings, const sys::Console& console);

  // The server's identification string, when one was read.
  const std::optional<std::string>& identification() const { return identification_; }

  // Asks whether the server would accept `key` (its public half is sent) for
  // the account. An error names what to check; `authorized_keys`,
  // `expiry_time` and `entry` are the file, the option value and the line
  // that serve wrote (a line gone from the file says so instead).
  Result<void> ask(ssh_key key, const std::filesystem::path& authorized_keys, std::string_view expiry_time,
                   const sys::Console& console, std::string_view entry = {});

  Preflight(Preflight&&) noexcept = default;
  Preflight& operator=(Preflight&&) noexcept = default;
  ~Preflight() = default;

 private:
  Preflight() = default;
  void give_up(const sys::Console& console, const std::string& why);

  Settings settings_;
  std::string target_;
  std::optional<std::string> identification_;
  sys::Fd socket_;               // libssh does not close a descriptor it was given
  sys::SshSession session_;      // declared after the socket, so it goes first
  bool usable_ = false;          // connected, key matched, check wanted
};

// The refusal's whole text: the server, the account and what to check.
std::string refused_message(std::string_view target, uint16_t port, std::string_view account,
                            const std::filesystem::path& authorized_keys, std::string_view expiry_time);

}  // namespace ostlink::sshd
