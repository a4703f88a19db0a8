// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
// Process entry: ignore SIGPIPE, parse the command line, build the runtime,
// block on the one top-level task, and turn its result into the single
// "error: " line and the exit status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>

#include "cli/cli.hpp"
#include "protocol/terminal_text.hpp"
#include "run.hpp"
#include "sys/last_words.hpp"

namespace {

ostlink::Environment read_environment() {
  ostlink::Environment env;
  if (const char* user = std::getenv("USER")) env.user = user;
  if (const char* home = std::getenv("HOME")) env.home = home;
  if (const char* tmpdir = std::getenv("TMPDIR")) env.tmpdir = tmpdir;
  env.ssh_connection = std::getenv("SSH_CONNECTION") != nullptr;
  if (const char* value = std::getenv("SSH_CONNECTION")) env.ssh_connection_value = value;
  if (const char* value = std::getenv("NO_COLOR")) env.no_color = value;
  if (const char* value = std::getenv("TERM")) env.term = value;
  if (const char* value = std::getenv("OSTLINK_SSHD_RELEASE_FOR_TESTS")) env.sshd_release_for_tests = value;
  if (env.ssh_connection_value) {
    const std::string_view text(*env.ssh_connection_value);
    if (const auto space = text.find(' '); space != 0) env.ssh_client = std::string(text.substr(0, space));
  }
  return env;
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Exit without running destructors of the runtime: a failure ends the
  // process at once, and every subcommand has undone its own traces already.
  _exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a pipe or socket whose reader has gone must fail with an I/O
  // error instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The restricted line's expiry time is read by sshd in the system's time
  // zone, not in the TZ of whoever started us, so local time must be the
  // system's too. Done here, before any thread exists, because changing the
  // environment is not safe once one does.
  ::unsetenv("TZ");
  ::tzset();

  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ostlink::parse_cli(args);
  if (auto* exit = std::get_if<ostlink::CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    finish(exit->status);
  }
  auto cli = std::get<ostlink::Cli>(std::move(parsed));

  // One thread runs the event loop: every task is on one strand anyway, and
  // whatever blocks goes to the pool, which starts only when first used.
  std::optional<asio::io_context> io;
  ostlink::BlockingPool blocking;
  try {
    io.emplace(1);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }

  auto strand = asio::make_strand(*io);
  ostlink::Runtime runtime{strand, blocking};
  std::optional<ostlink::Result<void>> outcome;
  asio::co_spawn(strand, ostlink::run(runtime, std::move(cli), read_environment()),
                 [&](std::exception_ptr error, ostlink::Result<void> result) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       result = ostlink::message_error(fmt::format("internal error: {}", e.what()));
                     } catch (...) {
                       result = ostlink::message_error("internal error");
                     }
                   }
                   if (!result) {
                     std::fflush(stdout);
                     // Error texts can quote what a peer sent; it must not act on
                     // the terminal. A standard error that is closed or full
                     // loses the line, never the status.
                     try {
                       const auto line = fmt::format("error: {}\n",
                                                     ostlink::protocol::visible_controls(result.error().text()));
                       ostlink::sys::write_or_lose(STDERR_FILENO, line);
                     } catch (...) {
                       ostlink::sys::write_or_lose(STDERR_FILENO, "error: \n");
                     }
                     finish(1);
                   }
                   outcome = std::move(result);
                   io->stop();
                 });
  io->run();  // the main thread blocks here until the top-level task is done
  io->stop();
  // Work already running on the blocking pool is waited for, without limit.
  blocking.join();
  finish(0);
}
