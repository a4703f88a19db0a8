// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include <cerrno>
#include <csignal>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>

#include "sys/child_process.hpp"

namespace ostlink::sys {
namespace {

// A bound for children that end by themselves; never reached.
constexpr std::chrono::seconds kLimit{30};

// The status and both streams come back apart, argv reaches the child as
// given (no shell word-splitting), and standard input is empty.
TEST(RunCaptured, SeparatesStreamsAndStatus) {
  const auto got = run_captured({"sh", "-c", "printf '%s|' \"$@\"; cat; echo oops >&2; exit 3", "sh", "a b", "'c\""}, kLimit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_FALSE(got->success);
  EXPECT_EQ(got->exit_status, 3);
  EXPECT_EQ(got->out, "a b|'c\"|");
  EXPECT_EQ(got->err, "oops\n");
}

// A child that fills the stderr pipe before writing stdout would hang a
// reader that waits on one stream at a time.
TEST(RunCaptured, DrainsBothPipesAtOnce) {
  const auto got = run_captured({"sh", "-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; exit 0"}, kLimit);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_TRUE(got->success);
  EXPECT_EQ(got->exit_status, 0);
  EXPECT_EQ(got->out.size(), 700000u);
  EXPECT_EQ(got->err.size(), 1000000u);
}

// A child killed by a signal has no exit status. The SIGPIPE we ignore is not
// passed on: with it, `yes` would complain about a broken pipe instead of
// dying quietly.
TEST(RunCaptured, ReportsSignalAndResetsSigpipe) {
  const auto killed = run_captured({"sh", "-c", "kill -TERM $$"}, kLimit);
  ASSERT_TRUE(killed.has_value());
  EXPECT_FALSE(killed->success);
  EXPECT_EQ(killed->exit_status, -1);

  const auto old = std::signal(SIGPIPE, SIG_IGN);
  const auto piped = run_captured({"sh", "-c", "yes | head -c 1"}, kLimit);
  std::signal(SIGPIPE, old);
  ASSERT_TRUE(piped.has_value());
  EXPECT_EQ(piped->out, "y");
  EXPECT_EQ(piped->err, "");
}

// A program that cannot be started is an error of its own, never an exit
// status, with the system's text.
TEST(RunCaptured, MissingProgramIsAnError) {
  const auto got = run_captured({"/nonexistent/ostlink-no-such-program", "-T", "3"}, kLimit);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "No such file or directory (os error 2)");
}

// A child that hangs, with its pipes open or closed, is killed at our
// deadline and reaped: what it wrote comes back, and its pid is gone (a
// zombie would still answer kill 0).
TEST(RunCaptured, KillsAndReapsAChildPastItsDeadline) {
  const struct {
    const char* why;
    const char* script;
  } cases[] = {
      {"still writing nothing", "echo $$; exec sleep 30"},
      {"pipes closed, still running", "echo $$; exec sleep 30 >&- 2>&-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto got = run_captured({"sh", "-c", c.script}, std::chrono::milliseconds(300));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_TRUE(got->timed_out);
    EXPECT_FALSE(got->success);
    ASSERT_FALSE(got->out.empty());
    const pid_t pid = std::stoi(got->out);
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
}  // namespace ostlink::sys
