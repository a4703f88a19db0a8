// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/listening_program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

std::optional<std::string> read_text(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> link_target(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

using Dir = std::unique_ptr<DIR, decltype(&::closedir)>;

// Whether one of the process's descriptors is one of the sockets.
bool holds_socket(const std::string& pid, const std::set<unsigned long>& inodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  Dir dir(::opendir(fd_dir.c_str()), &::closedir);
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto target = link_target(fd_dir + "/" + entry->d_name);
    if (!target || !target->starts_with("socket:[")) continue;
    const unsigned long inode = std::strtoul(target->c_str() + 8, nullptr, 10);
    if (inodes.contains(inode)) return true;
  }
  return false;
}

}  // namespace

std::optional<Listener> listening_program(uint16_t port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto text = read_text(table)) inodes.merge(listening_inodes(*text, port));
  }
  if (inodes.empty()) return std::nullopt;
  Dir proc(::opendir("/proc"), &::closedir);
  if (!proc) return std::nullopt;
  // The lowest pid holding the socket: sshd's listener, not a child that
  // inherited the descriptor for a moment.
  std::optional<Listener> found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t n = static_cast<pid_t>(std::stol(pid));
    if (found && found->pid < n) continue;
    if (!holds_socket(pid, inodes)) continue;
    auto exe = link_target("/proc/" + pid + "/exe");
    if (!exe) continue;
    found = Listener{n, *exe};
  }
  return found;
}

}  // namespace ostlink::sys
