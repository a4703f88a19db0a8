// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// What answered on the SSH port, when no host key came back. The fix differs
// (start sshd, open a firewall, fix the port, wait out sshd's penalties), and
// neither ssh-keyscan nor the SSH library says which: a bounded connection of
// our own and the first bytes the server sends tell the cases apart.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostlink::sshd {

// What the first bytes a server sends say about it.
enum class Greeting {
  Ssh,         // "SSH-": an SSH server, which goes on with the key exchange
  Penalised,   // sshd refuses this address for now and hangs up
  NotSsh,      // anything else
};
Greeting classify_greeting(std::string_view first_bytes);

// What answered on host:port within `limit` (for connecting, and again for
// the server's greeting), as a phrase for the error message: "connection
// refused", "no SSH server answered within 3 seconds", ...
struct ProbeResult {
  std::string found;
  bool penalised = false;  // sshd said it refuses this address for now
};
ProbeResult probe_ssh_server(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// The whole error text for a scan that printed no key line.
std::string failed_scan_message(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// The whole text for an sshd that answered "Not allowed at this time": who
// refuses, for how long, and how to exempt the address.
std::string penalty_message(std::string_view host, uint16_t port);

}  // namespace ostlink::sshd
