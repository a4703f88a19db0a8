// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/listening_program.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <string>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

// Finds the process listening on a port in two stages: first the inodes of the listening sockets,
// then a walk through /proc for a process that has one of them among its descriptors. The inodes
// come from a netlink query, or from the /proc/net tables when that query fails. A process whose
// name, descriptors or executable link cannot be read is passed over, so the caller's rights limit
// what can be found.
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
  // readlink cuts a long target without saying so, hence a completely filled buffer counts as
  // failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, CloseDir>;

// Whether one of the process's descriptors is one of the sockets.
bool holds_socket(const std::string& pid, const std::set<unsigned long>& inodes) {
  const std::string fd_dir = "/proc/" + pid + "/fd";
  Dir dir(::opendir(fd_dir.c_str()));
  if (!dir) return false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const auto target = link_target(fd_dir + "/" + entry->d_name);
    if (!target || !target->starts_with("socket:[")) continue;
    // The digits start after the eight characters of "socket:[" and strtoul stops at the closing
    // bracket: "socket:[48213]" gives 48213.
    const unsigned long inode = std::strtoul(target->c_str() + 8, nullptr, 10);
    if (inodes.contains(inode)) return true;
  }
  return false;
}

// The kernel's socket table asked for listeners only: /proc/net/tcp walks
// every connection of the host, milliseconds on a busy one. nullopt when
// the kernel does not answer (then /proc/net/tcp is read).
std::optional<std::set<unsigned long>> diag_listeners(uint16_t port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  std::set<unsigned long> inodes;
  bool ok = true;
  constexpr int kListenState = 10;
  // Each family takes its own dump. The second request is sent only after NLMSG_DONE has ended the
  // first, so replies on the shared socket do not mix.
  for (const int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask of states, so state 10 is asked for as 1 << 10, which is 1024.
    message.request.idiag_states = 1u << kListenState;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      ok = false;
      break;
    }
    alignas(nlmsghdr) char buf[16384];
    bool done = false;
    // One dump may span several datagrams, and only NLMSG_DONE completes it; a failed or empty
    // read gives up the whole query.
    while (ok && !done) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ok = false;
        break;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE) {
          done = true;
          break;
        }
        if (h->nlmsg_type == NLMSG_ERROR) {
          ok = false;
          break;
        }
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        const auto* msg = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The request filters by state alone, so the port is compared here, after conversion from
        // network byte order.
        if (ntohs(msg->id.idiag_sport) == port && msg->idiag_inode != 0) inodes.insert(msg->idiag_inode);
      }
    }
    if (!ok) break;
  }
  ::close(fd);
  // Inodes gathered before a failure are dropped, so that half a dump is not taken for the full
  // answer.
  if (!ok) return std::nullopt;
  return inodes;
}

}  // namespace

std::optional<Listener> listening_program(uint16_t port, std::string_view name) {
  std::set<unsigned long> inodes;
  // An empty set is an answer too: the tables are read only when the query itself failed.
  if (auto listeners = diag_listeners(port)) {
    inodes = std::move(*listeners);
  } else {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      if (auto text = read_text(table)) inodes.merge(listening_inodes(*text, port));
    }
  }
  if (inodes.empty()) return std::nullopt;
  Dir proc(::opendir("/proc"));
  if (!proc) return std::nullopt;
  // The lowest pid holding the socket: sshd's listener, not a child that
  // inherited the descriptor for a moment.
  std::optional<Listener> found;
  while (const dirent* entry = ::readdir(proc.get())) {
    const std::string pid = entry->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t n = static_cast<pid_t>(std::stol(pid));
    // The walk does not rely on the order of entries: with 812 found, 1530 is skipped before its
    // files are read, while a later 640 could still replace it.
    if (found && found->pid < n) continue;
    // Looking at every descriptor of every process is what costs; a listener
    // that does not call itself sshd is not asked anyway.
    const auto comm = read_text(("/proc/" + pid + "/comm").c_str());
    if (!comm || !comm->starts_with(name)) continue;
    if (!holds_socket(pid, inodes)) continue;
    auto exe = link_target("/proc/" + pid + "/exe");
    if (!exe) continue;
    found = Listener{n, *exe, {}};
    if (auto cmdline = read_text(("/proc/" + pid + "/cmdline").c_str())) {
      // Arguments end in a NUL: "sshd\0-D\0" gives "sshd" and "-D", and the last NUL adds no empty
      // argument. The min covers a final argument without one.
      for (size_t at = 0; at < cmdline->size();) {
        const size_t end = std::min(cmdline->size(), cmdline->find('\0', at));
        found->argv.push_back(cmdline->substr(at, end - at));
        at = end + 1;
      }
    }
  }
  return found;
}

}  // namespace ostlink::sys
