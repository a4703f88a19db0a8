// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/key_query.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "protocol/terminal_text.hpp"
#include "sys/ssh_wait.hpp"
#include "sys/tcp_connect.hpp"

namespace ostlink::sshd {
namespace {

using Clock = std::chrono::steady_clock;

std::string ssh_error_text(ssh_session session) { return protocol::visible_controls(ssh_get_error(session)); }

std::unexpected<AppError> no_answer(ssh_session session, const std::expected<bool, sys::IoError>& ready) {
  if (!ready) return std::unexpected(AppError(ready.error()));
  if (!*ready) return message_error("no answer in time");
  return message_error(ssh_error_text(session));
}

}  // namespace

Result<KeyAnswer> query_public_key(ssh_session session, ssh_key public_key, sys::Deadline deadline) {
  for (;;) {
    const int rc = ssh_userauth_try_publickey(session, nullptr, public_key);
    if (rc == SSH_AUTH_SUCCESS) return KeyAnswer::Admits;
    // PARTIAL would mean the key is taken and another method is required
    // too; for a query sshd answers PK_OK before that, so it is a refusal of
    // this key alone as well.
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return KeyAnswer::Refuses;
    if (rc != SSH_AUTH_AGAIN) return message_error(ssh_error_text(session));
    // A server that ended the connection (MaxAuthTries reached) leaves
    // libssh answering "again" on a closed socket: that is no answer.
    if (ssh_is_connected(session) == 0 || (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0) {
      return message_error("sshd closed the connection");
    }
    auto ready = sys::wait_ssh_session(session, deadline);
    if (!ready) return std::unexpected(AppError(ready.error()));
    if (!*ready) return message_error("no answer to the key query in time");
  }
}

std::optional<sys::SshKey> public_key_of(std::string_view identity) {
  const auto space = identity.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string type(identity.substr(0, space));
  const std::string base64(identity.substr(space + 1));
  const auto kind = ssh_key_type_from_name(type.c_str());
  if (kind == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_base64(base64.c_str(), kind, &raw) != SSH_OK || raw == nullptr) return std::nullopt;
  return sys::SshKey(raw);
}

KeyQuery::KeyQuery(Target target) : target_(std::move(target)), deadline_(Clock::now() + target_.limit) {}

std::string KeyQuery::where() const {
  return target_.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", target_.host, target_.port)
                                                     : fmt::format("{}:{}", target_.host, target_.port);
}

void KeyQuery::renew() {
  close();
  deadline_ = Clock::now() + target_.limit;
}

void KeyQuery::close() {
  session_.reset();
  socket_.reset();
  asked_ = 0;
}

Result<void> KeyQuery::connect(sys::Deadline deadline) {
  close();
  auto fd = sys::tcp_connect(target_.host, target_.port, deadline);
  if (!fd) return message_error(fd.error().text.empty() ? "no connection in time" : fd.error().text);
  socket_ = std::move(*fd);
  // Small packets back to back: without this the second waits for the
  // server's delayed acknowledgement, 40 ms a question on Linux.
  const int one = 1;
  (void)::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  session_.reset(ssh_new());
  ssh_session session = session_.get();
  if (!session) return message_error("could not create an SSH session");
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  unsigned int port = target_.port;
  socket_t raw = socket_.get();
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HOST, target_.host.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, target_.account.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_FD, &raw) != SSH_OK) {
    return message_error(ssh_error_text(session));
  }
  ssh_set_blocking(session, 0);
  for (;;) {
    const int rc = ssh_connect(session);
    if (rc == SSH_OK) return {};
    if (rc != SSH_AGAIN) return message_error(ssh_error_text(session));
    auto ready = sys::wait_ssh_session(session, deadline);
    if (!ready || !*ready) return no_answer(session, ready);
  }
}

Result<KeyAnswer> KeyQuery::ask(std::string_view identity) {
  auto key = public_key_of(identity);
  if (!key) return message_error("libssh cannot read the key");
  return ask(key->get());
}

Result<KeyAnswer> KeyQuery::ask(ssh_key public_key) {
  if (failed_) return std::unexpected(*failed_);
  // Each refusal counts against MaxAuthTries and the last one ends the
  // connection unanswered; an answer of PK_OK does not count.
  const unsigned refusals_allowed = target_.max_auth_tries > 1 ? target_.max_auth_tries - 1 : 1;
  for (int attempt = 0;; ++attempt) {
    if (!session_ || asked_ >= refusals_allowed) {
      if (auto c = connect(deadline_); !c) {
        close();
        failed_ = c.error();
        return std::unexpected(*failed_);
      }
    }
    auto answer = query_public_key(session_.get(), public_key, deadline_);
    if (answer) {
      if (*answer == KeyAnswer::Refuses) ++asked_;
      return answer;
    }
    // A connection sshd ended (a LoginGraceTime, a limit we did not know):
    // one fresh connection, then the answer stands.
    close();
    if (attempt == 1 || Clock::now() >= deadline_) {
      failed_ = answer.error();
      return std::unexpected(*failed_);
    }
  }
}

}  // namespace ostlink::sshd
