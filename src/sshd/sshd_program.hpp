// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The sshd binary that serves a port and what it says of itself: its release
// (`sshd -V`) and its own reading of its configuration (`sshd -T -C ...`).
// Only a binary that another local user cannot have planted is run: running
// whatever listens on a port would run that user's program as us, as root.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "keys/sshd_release.hpp"
#include "sshd/config_eval.hpp"

namespace ostlink::sshd {

// What a running sshd was started with that changes its settings: another
// configuration file (-f) and settings given on the command line (-o), which
// win over the file's.
struct SshdCommandLine {
  std::optional<std::filesystem::path> config;
  std::vector<std::string> options;
};

// sshd's own option letters: those that take a value, the rest flags. The
// title a listener of 9.x sets in place of its arguments is read too (a
// path with a space in it is then lost, as in the title).
SshdCommandLine read_sshd_command_line(const std::vector<std::string>& argv);

struct SshdProgram {
  std::filesystem::path path;
  bool serves_port = false;  // found listening on the port, not just installed
  SshdCommandLine command_line;  // of the listener, when it could be read
  // A listener on the port that is not run: another user could have put it
  // there (the view is then of the installed sshd, and says so).
  std::optional<std::filesystem::path> refused_listener;
};

// The binary listening on `port` when it may be run, else the first sshd in
// the usual sbin folders; nullopt when there is none at all (not even a
// refused listener to name).
std::optional<SshdProgram> find_sshd_program(uint16_t port);

// The program's real path when it and every folder above it are owned by
// root or by us and writable by nobody else; that path is what gets run, so
// a link another user could turn elsewhere is not followed twice.
std::optional<std::filesystem::path> safe_to_run(const std::filesystem::path& program);

// The release `sshd -V` names; nullopt when it names none or does not run.
std::optional<keys::SshdRelease> ask_release(const std::filesystem::path& program);

// `sshd -T` for the connection, on its standard output; an error with what
// sshd said when it refuses (as a normal user it cannot read its host keys).
Result<std::string> ask_test_output(const std::filesystem::path& program, const std::filesystem::path& config,
                                    const std::vector<std::string>& options, const MatchFacts& facts);

}  // namespace ostlink::sshd
