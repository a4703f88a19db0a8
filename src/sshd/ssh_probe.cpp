// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/ssh_probe.hpp"

#include <array>
#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "sys/fd.hpp"
#include "sys/tcp_connect.hpp"
#include "sys/wait_fd.hpp"

namespace ostlink::sshd {
namespace {

using Clock = std::chrono::steady_clock;

// What OpenSSH 9.8 and later write before closing a connection from an
// address its PerSourcePenalties hold back (or past its MaxStartups).
constexpr std::string_view kNotAllowed = "Not allowed at this time";

// Whole seconds only, since duration_cast drops the remainder: 3000 ms reads "3 seconds", 1500 ms
// "1 second" and 900 ms "0 seconds".
std::string seconds(std::chrono::milliseconds limit) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return fmt::format("{} second{}", whole, whole == 1 ? "" : "s");
}

// Connected: an SSH server speaks first, with "SSH-".
ProbeResult judge_greeting(int fd, std::chrono::milliseconds limit) {
  // The deadline starts afresh here instead of carrying over what connecting left, so with a 3
  // second limit the connection and the greeting together may take close to 6.
  auto ready = sys::wait_fd(fd, POLLIN, Clock::now() + limit);
  if (!ready) return {fmt::format("the connection failed: {}", ready.error())};
  if (!*ready) {
    return {fmt::format("something accepted the connection, but no SSH server answered within {}", seconds(limit))};
  }
  // One read is all that gets judged. 64 bytes leave room for the longest text classify_greeting
  // looks for, the 24 characters of kNotAllowed; the rest of a banner is left unread.
  std::array<char, 64> greeting{};
  auto n = sys::read_some(fd, greeting);
  if (!n) return {fmt::format("the connection failed: {}", n.error())};
  const std::string_view got(greeting.data(), *n);
  // Readable with zero bytes means the peer closed the connection. This has to come before the
  // switch, where an empty text would count as NotSsh and be reported as an answer.
  if (got.empty()) return {"the connection was closed without an SSH greeting"};
  switch (classify_greeting(got)) {
    case Greeting::Ssh: return {"an SSH server answered, but ssh-keyscan got no host key from it"};
    // The flag, not the phrase, is what failed_scan_message goes by when it picks penalty_message.
    case Greeting::Penalised: return {std::string(kNotAllowed), true};
    case Greeting::NotSsh: break;
  }
  return {"something answered, but it is not an SSH server"};
}

}  // namespace

// Only the start counts, and case matters: "SSH-2.0-x" is Ssh, and kNotAllowed followed by a line
// end is still Penalised. Empty or cut-off text such as "SS" is NotSsh.
Greeting classify_greeting(std::string_view first_bytes) {
  if (first_bytes.starts_with("SSH-")) return Greeting::Ssh;
  if (first_bytes.starts_with(kNotAllowed)) return Greeting::Penalised;
  return Greeting::NotSsh;
}

ProbeResult probe_ssh_server(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  auto fd = sys::tcp_connect(host, port, Clock::now() + limit);
  if (fd) return judge_greeting(fd->get(), limit);
  switch (fd.error().kind) {
    case sys::TcpConnectError::Kind::TimedOut:
      return {fmt::format("the connection timed out after {}", seconds(limit))};
    case sys::TcpConnectError::Kind::Unresolved:
      return {fmt::format("{} does not resolve to an address", host)};
    case sys::TcpConnectError::Kind::Failed:
      break;
  }
  // Kind::Failed covers every other connect error and this code has only its text to go by, so a
  // refusal is found by comparing with the text IoError gives for ECONNREFUSED. Any other wording
  // falls through to the general message below.
  if (fd.error().text == sys::IoError::from_errno(ECONNREFUSED).text()) return {"connection refused"};
  return {fmt::format("the connection failed: {}", fd.error().text)};
}

std::string failed_scan_message(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  const auto probe = probe_ssh_server(host, port, limit);
  // Here sshd has answered, so the general text, which asks whether it is running, would mislead.
  if (probe.penalised) return penalty_message(host, port);
  return fmt::format("could not discover the SSH host key for {}:{}: {}; is sshd running on {}:{}? "
                     "(or pass --ssh-fingerprint)",
                     host, port, probe.found, host, port);
}

std::string penalty_message(std::string_view host, uint16_t port) {
  // A held-back address stays refused until the penalties it earned have run
  // out; refused connections add nothing. With the defaults (noauth:1
  // authfail:5 min:15) that is at most about 20 seconds from the refusal.
  return fmt::format(
      "sshd at {}:{} is refusing connections from this address for a while (it answered \"{}\": its "
      "PerSourcePenalties, on by default since OpenSSH 9.8, hold back an address after connections that did not "
      "log in); wait about 20 seconds with sshd's default penalties (longer after failed logins, at most the "
      "penalties' max, 10 minutes by default) and try again, or exempt the address with "
      "PerSourcePenaltyExemptList in sshd_config",
      host, port, kNotAllowed);
}

}  // namespace ostlink::sshd
