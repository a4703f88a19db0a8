// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// sshd's own word on a key: a public-key query without a signature. The
// server looks the key up exactly as it would for a login (every file it
// reads, its AuthorizedKeysCommand, StrictModes, the algorithms it takes)
// and answers PK_OK or failure; no session is opened and no forced command
// runs. remove asks it after a change, the lock-out guard before one, serve
// after an enrolment and in the check before the code.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libssh/libssh.h>

#include "base/error.hpp"
#include "sys/fd.hpp"
#include "sys/ssh.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sshd {

// Long enough for a loaded machine's sshd, short enough that an unanswered
// port costs a person no more than a glance.
inline constexpr std::chrono::seconds kKeyQueryLimit{3};

enum class KeyAnswer { Admits, Refuses };

// One query on a connected session whose user is set. An error says why no
// answer came (a closed connection, the deadline).
Result<KeyAnswer> query_public_key(ssh_session session, ssh_key public_key, sys::Deadline deadline);

// The public key of an authorized_keys identity ("type base64"); nullopt for
// one libssh cannot read.
std::optional<sys::SshKey> public_key_of(std::string_view identity);

// Asks one sshd about one account, as many keys as needed, within one limit
// for them all. The connection is opened on the first question and opened
// again before sshd's MaxAuthTries would end it.
class KeyQuery {
 public:
  struct Target {
    std::string host = "127.0.0.1";
    uint16_t port = 22;
    std::string account;
    unsigned max_auth_tries = 6;
    std::chrono::milliseconds limit = kKeyQueryLimit;
  };
  explicit KeyQuery(Target target);

  // Whether sshd admits the key (by its identity) for the account; an error
  // says why it could not be asked, and every later question fails the same
  // way at once.
  Result<KeyAnswer> ask(std::string_view identity);
  Result<KeyAnswer> ask(ssh_key public_key);

  // A new limit from now, for a later round of questions (after the person
  // answered one of ours): the connection is opened again, a failure stays.
  void renew();
  // Why the last question got no answer, once one did not.
  const std::optional<AppError>& failure() const { return failed_; }

  const Target& target() const { return target_; }
  // "127.0.0.1:2222"
  std::string where() const;

 private:
  Result<void> connect(sys::Deadline deadline);
  void close();

  Target target_;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<AppError> failed_;
  unsigned asked_ = 0;  // on this connection
  sys::Fd socket_;           // libssh does not close a descriptor it was given
  sys::SshSession session_;  // declared after the socket, so it goes first
};

}  // namespace ostlink::sshd
