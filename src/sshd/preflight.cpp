// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/preflight.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include "keys/fingerprint.hpp"
#include "sshd/key_query.hpp"
#include "store/authorized_keys.hpp"
#include "protocol/ip_address.hpp"
#include "protocol/terminal_text.hpp"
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

void Preflight::give_up(const sys::Console& console, const std::string& why) {
  usable_ = false;
  session_.reset();
  socket_.reset();
  if (!settings_.check) return;
  (void)console.write_err(fmt::format("warning: could not check that sshd at {}:{} accepts the pairing key ({}); "
                                      "the code is shown unchecked\n",
                                      target_, settings_.port, why));
}

Result<Preflight> Preflight::open(Settings settings, const sys::Console& console) {
  Preflight p;
  const auto target = preflight_target(settings.advertised_host);
  p.target_ = target.host;
  p.settings_ = std::move(settings);
  const auto& s = p.settings_;
  const auto deadline = Clock::now() + s.limit;

  auto fd = sys::tcp_connect(p.target_, s.port, deadline);
  if (!fd) {
    const bool refused = fd.error().text == sys::IoError::from_errno(ECONNREFUSED).text();
    p.give_up(console, refused ? "connection refused" : fd.error().text);
    return p;
  }
  p.socket_ = std::move(*fd);
  // The client speaks in small packets back to back (new keys, then the
  // service request): with Nagle's algorithm the second waits for the
  // server's delayed acknowledgement, 40 ms on Linux, most of the check's
  // time. A failure only costs that time.
  const int one = 1;
  (void)::setsockopt(p.socket_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  p.session_.reset(ssh_new());
  ssh_session session = p.session_.get();
  if (!session) {
    p.give_up(console, "could not create an SSH session");
    return p;
  }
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
    p.give_up(console, ssh_error_text(session));
    return p;
  }
  ssh_set_blocking(session, 0);
  for (;;) {
    const int rc = ssh_connect(session);
    if (rc == SSH_OK) break;
    if (const char* banner = ssh_get_serverbanner(session)) p.identification_ = banner;
    if (rc != SSH_AGAIN) {
      p.give_up(console, ssh_error_text(session));
      return p;
    }
    auto ready = sys::wait_ssh_session(session, deadline);
    if (!ready || !*ready) {
      p.give_up(console, ready ? fmt::format("no answer within {} seconds",
                                             std::chrono::duration_cast<std::chrono::seconds>(s.limit).count())
                               : ready.error().text());
      return p;
    }
  }
  if (const char* banner = ssh_get_serverbanner(session)) p.identification_ = banner;
  if (!s.check) {
    p.give_up(console, "");
    return p;
  }

  ssh_key raw_key = nullptr;
  if (ssh_get_server_publickey(session, &raw_key) != SSH_OK || raw_key == nullptr) {
    p.give_up(console, "the server showed no host key");
    return p;
  }
  const sys::SshKey server_key(raw_key);
  auto shown = keys::fingerprint_text(server_key.get());
  if (!shown) {
    p.give_up(console, shown.error().text());
    return p;
  }
  auto pinned = keys::parse_fingerprint(s.fingerprint);
  auto seen = keys::key_sha256(server_key.get());
  if (!pinned || !seen || *pinned != *seen) {
    // At a stand-in address a different server means the advertised port
    // leads elsewhere (a forward to another machine) or another local user
    // listens there: the check was made against another server, which says
    // nothing about the key the code pins, typed or discovered.
    if (target.substitute) {
      p.give_up(console, fmt::format("the server there shows the host key {}, not the {} of {}:{}, so it is "
                                     "another server",
                                     *shown, s.fingerprint, s.advertised_host, s.port));
      return p;
    }
    return message_error(fmt::format(
        "the SSH server at {}:{} shows the host key {}, but the pairing code would pin {}{}", p.target_, s.port,
        *shown, s.fingerprint, s.fingerprint_given ? " (from --ssh-fingerprint)" : ""));
  }
  p.usable_ = true;
  return p;
}

Result<void> Preflight::ask(ssh_key key, const std::filesystem::path& authorized_keys, std::string_view expiry_time,
                            const sys::Console& console, std::string_view entry) {
  if (!usable_) return {};
  ssh_session session = session_.get();
  ssh_key raw_public = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key, &raw_public) != SSH_OK || raw_public == nullptr) {
    return std::unexpected(SshKeyError{"could not take the public half of the temporary key"});
  }
  const sys::SshKey public_key(raw_public);
  // A query without a signature: the server looks the key up exactly as it
  // would for a login, and answers whether it would take it.
  auto answer = query_public_key(session, public_key.get(), Clock::now() + settings_.limit);
  if (!answer) {
    give_up(console, answer.error().text());
    return {};
  }
  if (*answer == KeyAnswer::Refuses) {
    session_.reset();
    socket_.reset();
    usable_ = false;
    // A configuration-management run that rewrote the file from an older
    // read took the line out: sshd's settings are not to blame.
    if (!entry.empty() && !holds_line(authorized_keys, entry)) {
      return message_error(fmt::format(
          "another program rewrote {} meanwhile and dropped the pairing key; try again when it is done",
          protocol::visible_controls(authorized_keys.string())));
    }
    return message_error(refused_message(target_, settings_.port, settings_.account, authorized_keys,
                                         expiry_time));
  }
  // Accepted: the phone's login will take the same path. Nothing more is
  // asked of this connection.
  usable_ = false;
  session_.reset();
  socket_.reset();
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
