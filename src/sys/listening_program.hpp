// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// Which program listens on a local TCP port: the sshd that serves the port,
// so that its own release and its own `sshd -T` are asked rather than
// whichever sshd happens to sit in /usr/sbin. Only processes we may look
// into are seen (all of them as root); where the platform does not tell,
// the answer is "not known".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ostlink::sys {

struct Listener {
  pid_t pid = 0;
  std::filesystem::path program;   // the executable the process runs
  std::vector<std::string> argv;  // its command line (its -f, its -o), when readable
};

// Only processes whose name (as the kernel keeps it) starts with `name` are
// looked into: every descriptor of every process is what would cost.
std::optional<Listener> listening_program(uint16_t port, std::string_view name);

// The socket inodes in LISTEN state on `port` in the text of /proc/net/tcp
// or /proc/net/tcp6 (kept apart from the reading so it is tested alone).
std::set<unsigned long> listening_inodes(std::string_view proc_net_tcp, uint16_t port);

}  // namespace ostlink::sys
