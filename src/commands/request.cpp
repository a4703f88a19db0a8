// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "commands/request.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "keys/fingerprint.hpp"
#include "keys/seed_key.hpp"
#include "protocol/bare_key.hpp"
#include "protocol/messages.hpp"
#include "protocol/terminal_text.hpp"
#include "protocol/utf8.hpp"
#include "serve/approval.hpp"
#include "sys/fd.hpp"
#include "sys/ssh.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/ssh_wait.hpp"
#include "sys/wait_fd.hpp"

#include <unistd.h>

namespace ostlink {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kConnectDeadline{5};
// The host user decides while the host sends nothing, so this is the only
// limit on the wait: no inactivity limit and no keepalive cuts it shorter.
constexpr std::chrono::seconds kAnswerDeadline{600};
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
// Logging in, opening the channel and sending the request involve no human;
// a server that stalls there is broken, and the run must not hang on it.
constexpr std::chrono::seconds kSetupDeadline{60};
constexpr const char* kNoHostKey = "SSH server did not present a host key";
constexpr std::string_view kTimedOut = "SSH pairing connection timed out";

std::unexpected<AppError> ssh_failure(ssh_session session) {
  return std::unexpected(AppError(SshError{ssh_get_error(session)}));
}

// The digest from the pairing code is the only trust anchor: no known_hosts,
// no prompt. The key that passed is kept so the end of the run can tell that
// the check really happened.
class HostKeyPin {
 public:
  explicit HostKeyPin(const std::array<uint8_t, 32>& expected) : expected_(expected) {}

  Result<void> check(ssh_key key) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0 || hash == nullptr) {
      return std::unexpected(SshKeyError{"could not encode the SSH server host key"});
    }
    bool same = len == expected_.size() && std::memcmp(hash, expected_.data(), len) == 0;
    ssh_clean_pubkey_hash(&hash);
    if (!same) return message_error("SSH host key did not match the fingerprint pinned in the QR code");
    char* base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK || base64 == nullptr) {
      return std::unexpected(SshKeyError{"could not write the SSH server host key"});
    }
    std::string text = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key)), base64);
    ssh_string_free_char(base64);
    std::lock_guard lock(mutex_);
    recorded_ = std::move(text);
    return {};
  }

  bool has_recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_.has_value();
  }

 private:
  std::array<uint8_t, 32> expected_;
  mutable std::mutex mutex_;
  std::optional<std::string> recorded_;
};

// Like sys::wait_ssh_session, but running out of time is the connection's time-out.
Result<void> wait_or_time_out(ssh_session session, sys::Deadline deadline) {
  auto ready = sys::wait_ssh_session(session, deadline);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return message_error(std::string(kTimedOut));
  return {};
}

// Nothing is picked up from the machine: no config files, agent, known_hosts
// or default identities; the pairing code says everything.
Result<sys::SshSession> configure_session(const protocol::PairingEnvelope& envelope) {
  sys::SshSession session(ssh_new());
  if (!session) return std::unexpected(SshError{"could not create an SSH session"});
  ssh_session s = session.get();
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  unsigned int port = envelope.ssh_port;
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, envelope.ssh_host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, envelope.ssh_user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) != SSH_OK) {
    return ssh_failure(s);
  }
  ssh_set_blocking(s, 0);
  return session;
}

// libssh leaves a descriptor it was handed open, so the connection owns both;
// the session is declared last so that it goes first.
struct Connection {
  sys::Fd socket;
  sys::SshSession session;
  ssh_session get() const { return session.get(); }
};

// TCP, identification and key exchange, then the pin, all before the
// connection deadline. Nothing is offered to the server before the pin holds.
Result<Connection> connect_pinned(const protocol::PairingEnvelope& envelope, HostKeyPin& pin) {
  const auto deadline = Clock::now() + kConnectDeadline;
  auto session = configure_session(envelope);
  if (!session) return std::unexpected(session.error());
  auto fd = sys::tcp_connect(envelope.ssh_host, envelope.ssh_port, deadline);
  if (!fd) {
    using Kind = sys::TcpConnectError::Kind;
    if (fd.error().kind == Kind::TimedOut) return message_error(std::string(kTimedOut));
    if (fd.error().kind == Kind::Unresolved) return std::unexpected(SshError{"could not resolve to any address"});
    return std::unexpected(SshError{fd.error().text});
  }
  Connection c{std::move(*fd), std::move(*session)};
  socket_t raw = c.socket.get();
  if (ssh_options_set(c.get(), SSH_OPTIONS_FD, &raw) != SSH_OK) return ssh_failure(c.get());
  for (;;) {
    int rc = ssh_connect(c.get());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return ssh_failure(c.get());
    if (auto waited = wait_or_time_out(c.get(), deadline); !waited) return std::unexpected(waited.error());
  }
  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(c.get(), &raw_key) != SSH_OK || raw_key == nullptr) {
    return message_error(kNoHostKey);
  }
  sys::SshKey server_key(raw_key);
  if (auto checked = pin.check(server_key.get()); !checked) return std::unexpected(checked.error());
  return c;
}

// Only the temporary key, only "publickey": no "none" probe, no agent, no
// other identity.
Result<void> authenticate(ssh_session session, const keys::Seed& seed, sys::Deadline deadline) {
  auto key = keys::ed25519_from_seed(seed);
  if (!key) return std::unexpected(key.error());
  for (;;) {
    int rc = ssh_userauth_publickey(session, nullptr, key->get());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return ssh_failure(session);
    // serve takes the temporary key out when the window ends, whether by
    // expiry or by an approval; another program rewriting the host's file
    // may have taken it out too. sshd's refusal does not say which.
    if (rc != SSH_AUTH_AGAIN) {
      return message_error(
          "the host did not accept the pairing code's temporary key: the code has expired or was already "
          "used, or its line is no longer in the host's authorized_keys");
    }
    if (auto waited = wait_or_time_out(session, deadline); !waited) return std::unexpected(waited.error());
  }
}

Result<sys::SshChannel> open_exec_channel(ssh_session session, sys::Deadline deadline) {
  sys::SshChannel channel(ssh_channel_new(session));
  if (!channel) return ssh_failure(session);
  for (;;) {
    int rc = ssh_channel_open_session(channel.get());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return ssh_failure(session);
    if (auto waited = wait_or_time_out(session, deadline); !waited) return std::unexpected(waited.error());
  }
  return channel;
}

// Sends the request line and end-of-file; the reply to the exec request is
// not waited for (sshd runs its forced command whatever we ask).
Result<void> send_request(ssh_session session, ssh_channel channel, std::string_view line,
                          sys::Deadline deadline) {
  if (ssh_channel_request_exec(channel, "ostlink") == SSH_ERROR) return ssh_failure(session);
  while (!line.empty()) {
    int n = ssh_channel_write(channel, line.data(), static_cast<uint32_t>(line.size()));
    if (n == SSH_ERROR) return ssh_failure(session);
    if (n > 0) {
      line.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (auto waited = wait_or_time_out(session, deadline); !waited) return std::unexpected(waited.error());
  }
  if (ssh_channel_send_eof(channel) == SSH_ERROR) return ssh_failure(session);
  return {};
}

// Channel events arrive through these callbacks in the order the server sent
// them; each stream is capped as it grows.
struct Collector {
  CommandOutput output;
  bool too_much = false;
  bool closed = false;

  static int on_data(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* self) {
    auto& c = *static_cast<Collector*>(self);
    std::string& stream = is_stderr ? c.output.err : c.output.out;
    if (stream.size() + len > protocol::kMaxLineBytes) c.too_much = true;
    if (!c.too_much) stream.append(static_cast<const char*>(data), len);
    return static_cast<int>(len);
  }
  static void on_exit_status(ssh_session, ssh_channel, int status, void* self) {
    static_cast<Collector*>(self)->output.exit_status = static_cast<uint32_t>(status);
  }
  static void on_close(ssh_session, ssh_channel, void* self) { static_cast<Collector*>(self)->closed = true; }
};

struct EventDeleter {
  ssh_session session;
  void operator()(ssh_event event) const {
    ssh_event_remove_session(event, session);
    ssh_event_free(event);
  }
};

Result<CommandOutput> collect_output(ssh_session session, ssh_channel channel, Collector& collector,
                                     sys::Deadline deadline) {
  std::unique_ptr<std::remove_pointer_t<ssh_event>, EventDeleter> event(ssh_event_new(), EventDeleter{session});
  if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) {
    return std::unexpected(SshError{"could not watch the SSH connection"});
  }
  for (;;) {
    if (collector.too_much) return message_error("restricted pairing command returned too much data");
    if (collector.closed || ssh_channel_is_closed(channel) || !ssh_is_connected(session)) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return message_error("host approval timed out");
    ssh_event_dopoll(event.get(), static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
  }
  return std::move(collector.output);
}

struct Conversation {
  CommandOutput output;
  bool host_key_recorded = false;
};

// The blocking part of the run: everything between the TCP connect and the
// channel's end, released before the answer is judged.
Result<Conversation> converse(const protocol::PairingEnvelope& envelope, const std::string& request_line,
                              const std::string& code) {
  HostKeyPin pin(envelope.ssh_host_key_sha256);
  // Declared before the connection: libssh may still hold the callbacks until
  // the session itself is freed.
  Collector collector;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &collector;
  callbacks.channel_data_function = &Collector::on_data;
  callbacks.channel_exit_status_function = &Collector::on_exit_status;
  callbacks.channel_close_function = &Collector::on_close;
  auto connection = connect_pinned(envelope, pin);
  if (!connection) return std::unexpected(connection.error());
  const auto setup_deadline = Clock::now() + kSetupDeadline;
  if (auto r = authenticate(connection->get(), envelope.temporary_private_key_seed, setup_deadline); !r) {
    return std::unexpected(r.error());
  }
  auto channel = open_exec_channel(connection->get(), setup_deadline);
  if (!channel) return std::unexpected(channel.error());
  if (ssh_set_channel_callbacks(channel->get(), &callbacks) != SSH_OK) return ssh_failure(connection->get());
  if (auto sent = send_request(connection->get(), channel->get(), request_line, setup_deadline); !sent) {
    return std::unexpected(sent.error());
  }
  // The request is on its way: from now on the host user compares codes.
  // On standard error, so the result lines stay all of standard output.
  if (auto w = sys::write_all(STDERR_FILENO, fmt::format("The host should show the code {}.\n", code)); !w) {
    return std::unexpected(w.error());
  }
  auto output = collect_output(connection->get(), channel->get(), collector, Clock::now() + kAnswerDeadline);
  if (!output) return std::unexpected(output.error());
  return Conversation{std::move(*output), pin.has_recorded()};
}

}  // namespace

// Everything below that comes from the host reaches the terminal only with its
// control characters spelled out: a hostile host must not be able to clear
// the screen and print an approval of its own, or write the clipboard.
Result<std::string> judge_command_output(const CommandOutput& output, bool host_key_recorded,
                                         const protocol::PairingEnvelope& envelope) {
  using protocol::visible_controls;
  if (output.exit_status && *output.exit_status != 0) {
    std::string err = protocol::utf8_lossy(output.err);
    return message_error(fmt::format("restricted pairing command failed: {}",
                                     visible_controls(protocol::trim_unicode(err))));
  }
  std::string_view text = output.out;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text.ends_with('\r')) text.remove_suffix(1);
  auto response = protocol::read_response(text);
  // The JSON reader quotes the bytes it stumbled on.
  if (!response) return std::unexpected(protocol::JsonError{visible_controls(response.error().text)});
  if (!host_key_recorded) return message_error(kNoHostKey);
  if (!response->approved) {
    return message_error(fmt::format("enrollment refused ({}): {}",
                                     visible_controls(response->code.value_or("unknown")),
                                     visible_controls(response->message.value_or("no detail"))));
  }
  return fmt::format("Enrollment approved: {}\nSSH profile: {}@{}:{}\n",
                     visible_controls(response->fingerprint.value_or("unknown fingerprint")), envelope.ssh_user,
                     envelope.ssh_host, envelope.ssh_port);
}

asio::awaitable<Result<void>> run_request_client(Runtime runtime, protocol::PairingEnvelope envelope,
                                                 std::string public_key_line, std::string device_name) {
  // The same code the host shows beside the name, computed from the key.
  auto key = protocol::parse_bare_public_key(public_key_line);
  if (!key) co_return std::unexpected(key.error());
  auto digest = keys::key_sha256(key->key.get());
  if (!digest) co_return std::unexpected(digest.error());
  const std::string code = serve::verification_code(*digest);
  const std::string line = protocol::write_request({std::move(device_name), std::move(public_key_line)});
  // libssh blocks its caller, so the conversation runs on the blocking pool
  // and this task only awaits its outcome.
  auto conversation = co_await asio::co_spawn(
      runtime.blocking(), [&]() -> asio::awaitable<Result<Conversation>> { co_return converse(envelope, line, code); },
      asio::use_awaitable);
  if (!conversation) co_return std::unexpected(conversation.error());
  auto lines = judge_command_output(conversation->output, conversation->host_key_recorded, envelope);
  if (!lines) co_return std::unexpected(lines.error());
  if (auto written = sys::write_all(STDOUT_FILENO, *lines); !written) {
    co_return std::unexpected(written.error().about("cannot write to standard output"));
  }
  co_return Result<void>{};
}

}  // namespace ostlink
