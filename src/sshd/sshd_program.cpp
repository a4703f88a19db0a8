// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "sshd/sshd_program.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "sys/child_process.hpp"
#include "sys/listening_program.hpp"

namespace ostlink::sshd {
namespace {

// sshd answers -V and -T in a few milliseconds; a hung one must not hang us.
constexpr std::chrono::milliseconds kAnswerLimit{3000};

bool trusted_owner(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string first_line(std::string text) {
  const auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  return text;
}

}  // namespace

bool safe_to_run(const std::filesystem::path& program) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(program, ec);
  if (ec) return false;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st)) return false;
  for (auto dir = real.parent_path(); ; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || !trusted_owner(st)) return false;
    if (dir == dir.root_path()) return true;
  }
}

std::optional<SshdProgram> find_sshd_program(uint16_t port) {
  if (auto listener = sys::listening_program(port, "sshd")) {
    // A binary replaced since sshd started shows as "... (deleted)".
    if (listener->program.is_absolute() && safe_to_run(listener->program)) return SshdProgram{listener->program, true};
  }
  constexpr std::array<std::string_view, 4> kUsual = {"/usr/sbin/sshd", "/usr/local/sbin/sshd", "/sbin/sshd",
                                                      "/usr/bin/sshd"};
  for (auto path : kUsual) {
    if (safe_to_run(path)) return SshdProgram{std::filesystem::path(path), false};
  }
  return std::nullopt;
}

std::optional<keys::SshdRelease> ask_release(const std::filesystem::path& program) {
  // Releases before 9.2 know no -V and print their version in the usage text.
  auto out = sys::run_captured({program.string(), "-V"}, kAnswerLimit);
  if (!out || out->timed_out) return std::nullopt;
  return keys::release_from_sshd_version(out->err + out->out);
}

Result<std::string> ask_test_output(const std::filesystem::path& program, const std::filesystem::path& config,
                                    const MatchFacts& facts) {
  const std::string spec = fmt::format("user={},host={},addr={},laddr={},lport={}", facts.user, facts.host,
                                       facts.address, facts.local_address, facts.local_port);
  auto out = sys::run_captured({program.string(), "-T", "-C", spec, "-f", config.string()}, kAnswerLimit);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return message_error(program.string() + " -T did not answer in time");
  if (!out->success) return message_error(program.string() + " -T: " + first_line(out->err));
  return std::move(out->out);
}

}  // namespace ostlink::sshd
