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

// sshd's first line of complaint, fit for a warning: its log ends lines with
// CR LF, and no other control byte of a program's output reaches a terminal.
std::string first_line(std::string text) {
  const auto nl = text.find('\n');
  if (nl != std::string::npos) text.resize(nl);
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace

namespace {

// From 9.x the listener overwrites its command line with a title: "sshd:
// /usr/sbin/sshd -D -f /etc/ssh/x [listener] 0 of 10-100 startups". The
// words between are its arguments, joined with spaces.
std::vector<std::string> from_title(const std::vector<std::string>& argv) {
  constexpr std::string_view kPrefix = "sshd: ";
  constexpr std::string_view kListener = " [listener]";
  if (argv.size() != 1 || !argv[0].starts_with(kPrefix)) return argv;
  std::string_view title = std::string_view(argv[0]).substr(kPrefix.size());
  title = title.substr(0, title.find(kListener));
  std::vector<std::string> words;
  for (size_t at = 0; at < title.size();) {
    const size_t end = std::min(title.size(), title.find(' ', at));
    if (end > at) words.emplace_back(title.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

}  // namespace

SshdCommandLine read_sshd_command_line(const std::vector<std::string>& given) {
  constexpr std::string_view kWithValue = "CEbcfghkopu";
  const std::vector<std::string> argv = from_title(given);
  SshdCommandLine line;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg.front() != '-') continue;
    for (size_t j = 1; j < arg.size(); ++j) {
      if (kWithValue.find(arg[j]) == std::string_view::npos) continue;
      std::optional<std::string> value;
      if (j + 1 < arg.size()) value = arg.substr(j + 1);
      else if (i + 1 < argv.size()) value = argv[++i];
      if (value && arg[j] == 'f') line.config = *value;
      if (value && arg[j] == 'o') line.options.push_back(*value);
      break;
    }
  }
  return line;
}

std::optional<std::filesystem::path> safe_to_run(const std::filesystem::path& program) {
  std::error_code ec;
  const auto real = std::filesystem::canonical(program, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !trusted_owner(st)) return std::nullopt;
  for (auto dir = real.parent_path(); ; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0 || !trusted_owner(st)) return std::nullopt;
    if (dir == dir.root_path()) return real;
  }
}

std::optional<SshdProgram> find_sshd_program(uint16_t port) {
  std::optional<std::filesystem::path> refused;
  if (auto listener = sys::listening_program(port, "sshd")) {
    // A binary replaced since sshd started shows as "... (deleted)".
    if (auto real = listener->program.is_absolute() ? safe_to_run(listener->program) : std::nullopt) {
      return SshdProgram{*real, true, read_sshd_command_line(listener->argv), {}};
    }
    refused = listener->program;
  }
  constexpr std::array<std::string_view, 4> kUsual = {"/usr/sbin/sshd", "/usr/local/sbin/sshd", "/sbin/sshd",
                                                      "/usr/bin/sshd"};
  for (auto path : kUsual) {
    if (auto real = safe_to_run(path)) return SshdProgram{*real, false, {}, refused};
  }
  if (refused) return SshdProgram{{}, false, {}, refused};
  return std::nullopt;
}

std::optional<keys::SshdRelease> ask_release(const std::filesystem::path& program) {
  // Releases before 9.2 know no -V and print their version in the usage text.
  auto out = sys::run_captured({program.string(), "-V"}, kAnswerLimit);
  if (!out || out->timed_out) return std::nullopt;
  return keys::release_from_sshd_version(out->err + out->out);
}

Result<std::string> ask_test_output(const std::filesystem::path& program, const std::filesystem::path& config,
                                    const std::vector<std::string>& options, const MatchFacts& facts) {
  const std::string spec = fmt::format("user={},host={},addr={},laddr={},lport={}", facts.user, facts.host,
                                       facts.address, facts.local_address, facts.local_port);
  std::vector<std::string> argv = {program.string(), "-T", "-C", spec, "-f", config.string()};
  for (const auto& option : options) {
    argv.emplace_back("-o");
    argv.push_back(option);
  }
  auto out = sys::run_captured(argv, kAnswerLimit);
  if (!out) return std::unexpected(out.error());
  if (out->timed_out) return message_error(program.string() + " -T did not answer in time");
  if (!out->success) return message_error(program.string() + " -T: " + first_line(out->err));
  return std::move(out->out);
}

}  // namespace ostlink::sshd
