// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sys/cancellable_answer.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "sys/fd.hpp"

namespace ostlink::sys {
namespace {

constexpr std::array kSignals{SIGINT, SIGTERM, SIGHUP};
constexpr size_t kMaxAnswerBytes = 64;
int g_wake_fd = -1;  // the write end of the self-pipe while a question waits

extern "C" void on_signal(int number) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(number);
  (void)!::write(g_wake_fd, &byte, 1);
  errno = saved;
}

// Installs the handlers for the life of one question and puts the previous
// ones back afterwards.
class SignalPipe {
 public:
  SignalPipe() {
    if (::pipe(fds_) != 0) return;
    for (int fd : fds_) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    g_wake_fd = fds_[1];
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    ok_ = true;
  }
  ~SignalPipe() {
    if (!ok_) return;
    for (size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    g_wake_fd = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  bool ok() const { return ok_; }
  int read_end() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::array<struct sigaction, kSignals.size()> previous_{};
  bool ok_ = false;
};

}  // namespace

std::expected<std::variant<Answered, Signalled>, IoError> read_answer_or_signal(const Console& console) {
  SignalPipe pipe;
  if (!pipe.ok()) return std::unexpected(IoError::from_errno(errno));
  std::string line;
  bool too_long = false;  // a pasted flood is no "yes", whatever it starts with
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{pipe.read_end(), POLLIN, 0}, pollfd{console.in, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (fds[0].revents & POLLIN) {
      unsigned char number = 0;
      if (::read(pipe.read_end(), &number, 1) == 1) return Signalled{number};
    }
    if (fds[1].revents == 0) continue;
    if ((fds[1].revents & POLLIN) == 0) return Answered{false};  // hang-up: nothing more will come
    char c = 0;
    auto n = read_some(console.in, {&c, 1});
    if (!n) return std::unexpected(n.error());
    if (*n == 0 || c == '\n') return Answered{!too_long && parse_answer(line)};
    if (line.size() < kMaxAnswerBytes) {
      line += c;
    } else {
      too_long = true;
    }
  }
}

void exit_by_signal(int signal_number) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal_number);
  _exit(128 + signal_number);  // only if the signal could not end us
}

}  // namespace ostlink::sys
