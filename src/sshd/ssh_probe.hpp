// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Why a host-key scan came back empty. ssh-keyscan prints nothing about the
// reason, and the fix differs: start sshd, open a firewall, fix the port. A
// bounded connection of our own tells the cases apart.
#include <chrono>
#include <cstdint>
#include <string>

namespace ostlink::sshd {

// What answered on host:port within `limit` (for connecting, and again for
// the server's greeting), as a phrase for the error message: "connection
// refused", "no SSH server answered within 3 seconds", ...
std::string probe_ssh_server(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

// The whole error text for a scan that printed no key line.
std::string failed_scan_message(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace ostlink::sshd
