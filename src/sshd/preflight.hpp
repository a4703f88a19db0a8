// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Before the pairing code is shown, serve plays the phone's first steps
// itself: it connects to the SSH server, takes the host key the code will pin
// from that very key exchange, and logs in with the temporary key (a whole
// public-key authentication; no channel is opened, so the forced command
// never runs). A refusal is then a clear error while the person is still
// watching, instead of a code that cannot work and ends in "pairing code
// expired".
//
// One connection that ends in a login is what sshd's PerSourcePenalties
// (OpenSSH 9.8 on) do not count against this address: a key scan's three
// connections and a bare query each earn a penalty, and a few windows in a
// row would lock the address out. Older releases have no penalties and are
// only asked.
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
    std::optional<std::string> fingerprint;  // from --ssh-fingerprint; else learnt here or scanned
    bool check = true;                       // false: only read the identification and the host key
    std::chrono::milliseconds limit = kPreflightLimit;
  };

  // Connects and runs the key exchange. Fails only when sshd refuses this
  // address for a while (its penalties) and the pairing needs this
  // connection; a server that cannot be reached leaves a check that is
  // skipped, with a warning once pin() is called.
  static Result<Preflight> open(Settings settings);

  // The server's identification string, when one was read.
  const std::optional<std::string>& identification() const { return identification_; }
  // The fingerprint of the host key the key exchange showed, when the
  // connection went to the advertised address itself: the key the phone will
  // see there. nullopt at a stand-in address or without a connection.
  const std::optional<std::string>& host_key() const { return host_key_; }

  // Compares the key this connection saw with `fingerprint`, the one the code
  // will pin. Fails only when they differ at the address the phone uses; at a
  // stand-in address a different key means another server and a skipped
  // check, whether the key was typed or discovered.
  Result<void> pin(const std::string& fingerprint, const sys::Console& console);

  // Whether a check is still to be made on this connection.
  bool usable() const { return usable_; }
  const std::string& target() const { return target_; }
  uint16_t port() const { return settings_.port; }

  // A public-key query without a signature for `public_key`: the server looks
  // the key up exactly as for a login and answers whether it would take it.
  // Unchecked when the connection failed (then a warning was given).
  enum class Answer { Accepted, Refused, Unchecked };
  Answer query(ssh_key public_key, const sys::Console& console);

  // Asks whether the server takes `key` (the private temporary key), which
  // ends the check: a login where sshd's penalties may count the connection
  // (9.8 on, or a release it does not name), a query without a signature
  // before, which spares sshd the session a login sets up (PAM, logind). An
  // error names what to check; `authorized_keys`, `expiry_time` and `entry`
  // are the file, the option value and the line that serve wrote (a line gone
  // from the file says so instead).
  Result<void> ask(ssh_key key, const std::filesystem::path& authorized_keys, std::string_view expiry_time,
                   const sys::Console& console, std::string_view entry = {});

  // Ends the check without a word (the caller refuses with its own reason).
  void close();

  Preflight(Preflight&&) noexcept = default;
  Preflight& operator=(Preflight&&) noexcept = default;
  ~Preflight() = default;

 private:
  Preflight() = default;
  void give_up(const sys::Console& console, const std::string& why);

  Settings settings_;
  std::string target_;
  bool substitute_ = false;
  std::optional<std::string> identification_;
  std::optional<std::string> seen_;      // the key exchange's host key
  std::optional<std::string> host_key_;  // seen_, when at the advertised address
  std::optional<std::string> unreached_;  // why no connection was made, told at pin()
  sys::Fd socket_;               // libssh does not close a descriptor it was given
  sys::SshSession session_;      // declared after the socket, so it goes first
  bool usable_ = false;          // connected, key matched, check wanted
};

// The refusal's whole text: the server, the account and what to check.
std::string refused_message(std::string_view target, uint16_t port, std::string_view account,
                            const std::filesystem::path& authorized_keys, std::string_view expiry_time);

}  // namespace ostlink::sshd
