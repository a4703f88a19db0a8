// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/preflight.hpp"

#include <algorithm>
#include <array>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "keys/fingerprint.hpp"
#include "keys/sshd_release.hpp"
#include "sshd/key_query.hpp"
#include "store/authorized_keys.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/terminal_text.hpp"
#include "sshd/ssh_probe.hpp"
#include "sys/interfaces.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/ssh_wait.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sshd {
namespace {

using Clock = std::chrono::steady_clock;
// The order the phone and ssh-keyscan's ranking prefer, so the server shows
// the same key the code pins.
constexpr const char* kHostKeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr const char* kLoopback = "127.0.0.1";
// The first OpenSSH whose PerSourcePenalties are on by default.
constexpr int kPenaltiesMajor = 9;
constexpr int kPenaltiesMinor = 8;

bool is_loopback(const sys::IpAddress& address) {
  if (const auto* v4 = std::get_if<sys::Ipv4Address>(&address)) return (*v4)[0] == 127;
  const auto& v6 = std::get<sys::Ipv6Address>(address);
  sys::Ipv6Address one{};
  one[15] = 1;
  return v6 == one;
}

std::optional<sys::IpAddress> literal_address(std::string_view host) {
  if (auto v4 = protocol::parse_ipv4_dotted(host)) return sys::IpAddress{*v4};
  if (auto v6 = protocol::parse_ipv6(host)) return sys::IpAddress{*v6};
  return std::nullopt;
}

std::string ssh_error_text(ssh_session session) {
  return protocol::visible_controls(ssh_get_error(session));
}

std::string within(std::chrono::milliseconds limit) {
  return fmt::format("no answer within {} seconds", std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

// sshd writes its refusal the moment it accepts; a server that waits for
// the client's greeting first is left to the SSH library after this.
constexpr std::chrono::milliseconds kGreetingGrace{500};

// The server's first bytes are only looked at, so the SSH library still reads
// them: libssh skips a line that is not "SSH-" and then reports a closed
// socket, which would hide sshd's "Not allowed at this time".
struct FirstWords {
  std::optional<std::string> failure;  // the connection ended
  bool penalised = false;
};
FirstWords first_words(int fd, Clock::time_point deadline) {
  auto ready = sys::wait_fd(fd, POLLIN, std::min(deadline, Clock::now() + kGreetingGrace));
  if (!ready) return {ready.error().text()};
  if (!*ready) return {};
  std::array<char, 64> bytes{};
  auto n = sys::peek_some(fd, bytes);
  if (!n) return {n.error().text()};
  if (*n == 0) return {"the connection was closed without an SSH greeting"};
  return {std::nullopt, classify_greeting({bytes.data(), *n}) == Greeting::Penalised};
}

// Whether the file still holds `line` exactly, read without following a
// link; a file that cannot be read is taken to hold it, so that the reason
// given stays sshd's.
bool holds_line(const std::filesystem::path& path, std::string_view line) {
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
  auto fd = sys::open(path.string(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fd.error().code != ENOENT;
  auto text = sys::read_bounded(fd->get(), kMaxAuthorizedKeysBytes);
  if (!text || !*text) return true;
  std::string_view rest = **text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view got = rest.substr(0, end);
    while (got.ends_with('\r')) got.remove_suffix(1);
    if (got == line) return true;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return false;
}

}  // namespace

PreflightTarget preflight_target(const std::string& advertised_host) {
  const auto address = literal_address(advertised_host);
  if (address) {
    if (is_loopback(*address)) return {advertised_host, false};
    if (auto own = sys::list_interface_addresses()) {
      for (const auto& entry : *own) {
        if (entry.address == *address) return {advertised_host, false};
      }
    }
  }
  return {kLoopback, true};
}

void Preflight::close() {
  usable_ = false;
  session_.reset();
  socket_.reset();
}

void Preflight::give_up(const sys::Console& console, const std::string& why) {
  close();
  if (!settings_.check) return;
  (void)console.write_err(fmt::format("warning: could not check that sshd at {}:{} accepts the pairing key ({}); "
                                      "the code is shown unchecked\n",
                                      target_, settings_.port, why));
}

Result<Preflight> Preflight::open(Settings settings) {
  Preflight p;
  const auto target = preflight_target(settings.advertised_host);
  p.target_ = target.host;
  p.substitute_ = target.substitute;
  p.settings_ = std::move(settings);
  const auto& s = p.settings_;
  const auto deadline = Clock::now() + s.limit;
  // Until the key exchange is through, a failure is only told once the
  // pairing goes on without this connection: a scan may still fail first,
  // with its own message.
  auto unreached = [&](std::string why) {
    p.close();
    p.unreached_ = std::move(why);
    return std::move(p);
  };

  auto fd = sys::tcp_connect(p.target_, s.port, deadline);
  if (!fd) {
    const bool refused = fd.error().text == sys::IoError::from_errno(ECONNREFUSED).text();
    return unreached(refused ? "connection refused" : fd.error().text);
  }
  p.socket_ = std::move(*fd);
  const auto greeting = first_words(p.socket_.get(), deadline);
  if (greeting.failure) return unreached(*greeting.failure);
  if (greeting.penalised) {
    // The phone's own address is another matter, but nothing can be learnt
    // or checked from here until the penalties have run out.
    if (!p.substitute_ && (s.check || !s.fingerprint)) return message_error(penalty_message(p.target_, s.port));
    return unreached("sshd answered \"Not allowed at this time\": its PerSourcePenalties refuse this address for a "
                     "while");
  }
  // The client speaks in small packets back to back (new keys, then the
  // service request): with Nagle's algorithm the second waits for the
  // server's delayed acknowledgement, 40 ms on Linux, most of the check's
  // time. A failure only costs that time.
  const int one = 1;
  (void)::setsockopt(p.socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  p.session_.reset(ssh_new());
  ssh_session session = p.session_.get();
  if (!session) return unreached("could not create an SSH session");
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  unsigned int port = s.port;
  socket_t raw = p.socket_.get();
  if (ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HOST, p.target_.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_USER, s.account.c_str()) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms) != SSH_OK ||
      ssh_options_set(session, SSH_OPTIONS_FD, &raw) != SSH_OK) {
    return unreached(ssh_error_text(session));
  }
  ssh_set_blocking(session, 0);
  for (;;) {
    const int rc = ssh_connect(session);
    if (rc == SSH_OK) break;
    if (const char* banner = ssh_get_serverbanner(session)) p.identification_ = banner;
    if (rc != SSH_AGAIN) return unreached(ssh_error_text(session));
    auto ready = sys::wait_ssh_session(session, deadline);
    if (!ready || !*ready) return unreached(ready ? within(s.limit) : ready.error().text());
  }
  if (const char* banner = ssh_get_serverbanner(session)) p.identification_ = banner;

  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(session, &raw_key) != SSH_OK || raw_key == nullptr) {
    return unreached("the server showed no host key");
  }
  const sys::SshKey server_key(raw_key);
  auto shown = keys::fingerprint_text(server_key.get());
  if (!shown) return unreached(shown.error().text());
  p.seen_ = *shown;
  if (!p.substitute_) p.host_key_ = *shown;
  if (!s.check) p.close();  // all it was opened for
  return p;
}

Result<void> Preflight::pin(const std::string& fingerprint, const sys::Console& console) {
  const auto& s = settings_;
  if (unreached_) {
    give_up(console, *std::exchange(unreached_, std::nullopt));
    return {};
  }
  if (!seen_ || !s.check) return {};
  auto pinned = keys::parse_fingerprint(fingerprint);
  auto seen = keys::parse_fingerprint(*seen_);
  if (!pinned || !seen || *pinned != *seen) {
    // At a stand-in address a different server means the advertised port
    // leads elsewhere (a forward to another machine) or another local user
    // listens there: the check was made against another server, which says
    // nothing about the key the code pins, typed or discovered.
    if (substitute_) {
      give_up(console, fmt::format("the server there shows the host key {}, not the {} of {}:{}, so it is another "
                                   "server",
                                   *seen_, fingerprint, s.advertised_host, s.port));
      return {};
    }
    close();
    return message_error(fmt::format(
        "the SSH server at {}:{} shows the host key {}, but the pairing code would pin {}{}", target_, s.port,
        *seen_, fingerprint, s.fingerprint ? " (from --ssh-fingerprint)" : ""));
  }
  usable_ = true;
  return {};
}

Preflight::Answer Preflight::query(ssh_key public_key, const sys::Console& console) {
  if (!usable_) return Answer::Unchecked;
  auto answer = query_public_key(session_.get(), public_key, Clock::now() + settings_.limit);
  if (!answer) {
    give_up(console, answer.error().text());
    return Answer::Unchecked;
  }
  return *answer == KeyAnswer::Admits ? Answer::Accepted : Answer::Refused;
}

Result<void> Preflight::ask(ssh_key key, const std::filesystem::path& authorized_keys, std::string_view expiry_time,
                            const sys::Console& console, std::string_view entry) {
  if (!usable_) return {};
  auto refused = [&] {
    close();
    // A configuration-management run that rewrote the file from an older
    // read took the line out: sshd's settings are not to blame.
    if (!entry.empty() && !holds_line(authorized_keys, entry)) {
      return message_error(fmt::format(
          "another program rewrote {} meanwhile and dropped the pairing key; try again when it is done",
          protocol::visible_controls(authorized_keys.string())));
    }
    return message_error(refused_message(target_, settings_.port, settings_.account, authorized_keys,
                                         expiry_time));
  };
  std::optional<keys::SshdRelease> release;
  if (identification_) release = keys::release_from_identification(*identification_);
  if (release && !release->at_least(kPenaltiesMajor, kPenaltiesMinor)) {
    ssh_key raw_public = nullptr;
    if (ssh_pki_export_privkey_to_pubkey(key, &raw_public) != SSH_OK || raw_public == nullptr) {
      return std::unexpected(SshKeyError{"could not take the public half of the temporary key"});
    }
    const sys::SshKey public_key(raw_public);
    const auto answer = query(public_key.get(), console);
    if (answer == Answer::Refused) return refused();
    close();
    return {};
  }
  ssh_session session = session_.get();
  const auto deadline = Clock::now() + settings_.limit;
  for (;;) {
    // A signed request, as the phone will make: sshd looks the key up as for
    // any login, and a login that succeeds is one its penalties never count.
    // Once authenticated nothing more is asked: without a channel the forced
    // command does not run.
    const int rc = ssh_userauth_publickey(session, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) break;
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) return refused();
    if (rc != SSH_AUTH_AGAIN) {
      give_up(console, ssh_error_text(session));
      return {};
    }
    auto ready = sys::wait_ssh_session(session, deadline);
    if (!ready || !*ready) {
      give_up(console, ready ? "no answer to the login" : ready.error().text());
      return {};
    }
  }
  close();
  return {};
}

std::string refused_message(std::string_view target, uint16_t port, std::string_view account,
                            const std::filesystem::path& authorized_keys, std::string_view expiry_time) {
  return fmt::format(
      "sshd at {}:{} does not accept the pairing key for {}; check that its AuthorizedKeysFile includes {}, "
      "that AllowUsers, AllowGroups and DenyUsers admit {}, that PubkeyAuthentication is yes, that "
      "PubkeyAcceptedAlgorithms allows ssh-ed25519, that StrictModes accepts the file and the directories "
      "above it, and that sshd reads expiry-time=\"{}\" as a time to come (\"sshd -T\" as root shows the "
      "settings; sshd's log says which one refused)",
      target, port, account, protocol::visible_controls(authorized_keys.string()), account, expiry_time);
}

}  // namespace ostlink::sshd
