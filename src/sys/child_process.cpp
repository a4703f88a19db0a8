// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sys/fd.hpp"
#include "sys/pipe.hpp"

extern char** environ;

namespace ostlink::sys {
namespace {

// A started child that nobody has waited for yet: killed and reaped on the
// way out, so an early return leaves no zombie and no stray process.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
  }

  // The status, or nullopt when the child still runs at the deadline: one
  // that closed its pipes may still be running.
  std::expected<std::optional<int>, IoError> wait_until(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return status;
      }
      if (got < 0 && errno != EINTR) return std::unexpected(IoError::last());
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      ::usleep(5000);
    }
  }

  std::expected<int, IoError> wait() {
    int status = 0;
    for (;;) {
      if (::waitpid(pid_, &status, 0) >= 0) break;
      if (errno != EINTR) return std::unexpected(IoError::last());
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

// posix_spawn's attribute and action objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

std::expected<void, IoError> check(int rc) {
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  return {};
}

// The child must not inherit our ignored SIGPIPE (it would not die on a closed
// reader) nor a blocked signal mask.
std::expected<void, IoError> prepare(SpawnSetup& s, const Pipe& out, const Pipe& err) {
  if (auto r = check(posix_spawn_file_actions_init(&s.actions)); !r) return r;
  s.actions_ok = true;
  if (auto r = check(posix_spawnattr_init(&s.attr)); !r) return r;
  s.attr_ok = true;
  auto* a = &s.actions;
  if (auto r = check(posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0)); !r) return r;
  if (auto r = check(posix_spawn_file_actions_adddup2(a, out.write.get(), 1)); !r) return r;
  if (auto r = check(posix_spawn_file_actions_adddup2(a, err.write.get(), 2)); !r) return r;
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  if (auto r = check(posix_spawnattr_setsigdefault(&s.attr, &defaults)); !r) return r;
  if (auto r = check(posix_spawnattr_setsigmask(&s.attr, &empty)); !r) return r;
  return check(posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

using Deadline = std::chrono::steady_clock::time_point;

// Far more than ssh-keyscan or curl print; a child that floods its output
// cannot make us hold all of it.
constexpr size_t kMaxCapturedBytes = size_t{1} << 20;

// Reads both pipes together until both reach end of file, so a child that
// fills one of them while we wait on the other cannot stall. False when the
// deadline came first.
std::expected<bool, IoError> drain(Fd out_fd, Fd err_fd, std::string& out, std::string& err, Deadline deadline) {
  Fd fds[2] = {std::move(out_fd), std::move(err_fd)};
  std::string* sinks[2] = {&out, &err};
  char buf[8192];
  while (fds[0] || fds[1]) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p[2];
    for (int i = 0; i < 2; ++i) p[i] = pollfd{fds[i] ? fds[i].get() : -1, POLLIN, 0};
    if (::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX))) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last());
    }
    for (int i = 0; i < 2; ++i) {
      if (!fds[i] || p[i].revents == 0) continue;
      auto n = read_some(fds[i].get(), buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) {
        fds[i].reset();
      } else {
        // Past the cap the output is drained but no longer kept.
        sinks[i]->append(buf, std::min(*n, kMaxCapturedBytes - std::min(kMaxCapturedBytes, sinks[i]->size())));
      }
    }
  }
  return true;
}

}  // namespace

std::expected<ChildOutput, IoError> run_captured(const std::vector<std::string>& argv,
                                                 std::chrono::milliseconds limit) {
  if (argv.empty()) return std::unexpected(IoError::from_errno(EINVAL));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(err_pipe.error());

  SpawnSetup setup;
  if (auto r = prepare(setup, *out_pipe, *err_pipe); !r) return std::unexpected(r.error());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // posix_spawnp reports a failed exec (e.g. ENOENT from the PATH search) as
  // its own result, so "could not start" is never mistaken for an exit status.
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return std::unexpected(IoError::from_errno(rc));
  Child child(pid);

  // Our copies of the write ends must go, or the reads never see end of file.
  out_pipe->write.reset();
  err_pipe->write.reset();
  ChildOutput result;
  auto finished = drain(std::move(out_pipe->read), std::move(err_pipe->read), result.out, result.err, deadline);
  if (!finished) return std::unexpected(finished.error());
  if (!*finished) {
    result.timed_out = true;
    return result;  // the child is killed and reaped on the way out
  }
  auto status = child.wait_until(deadline);
  if (!status) return std::unexpected(status.error());
  if (!*status) {
    result.timed_out = true;
    return result;
  }
  if (WIFEXITED(**status)) {
    result.exit_status = WEXITSTATUS(**status);
    result.success = result.exit_status == 0;
  }
  return result;
}

}  // namespace ostlink::sys
