// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The parsed command line. Parsing never ends the process: help, version and
// usage errors come back as a CliExit (status 0 or 2, with the text for
// standard output or standard error), which main prints before exiting.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostlink {

inline constexpr const char* kVersion = "0.1.3";

struct ServeArgs {
  std::optional<std::string> advertise_host;
  bool public_ip = false;  // advertise the address the echo service reports
  std::optional<uint16_t> ssh_port;
  std::optional<std::string> ssh_user;
  std::optional<std::string> ssh_fingerprint;
  uint64_t ttl = 120;
  std::optional<std::filesystem::path> authorized_keys;
  bool yes = false;
  bool print_code = false;
  // sshd may judge the phone by its address (Match Address, AllowUsers
  // user@host), which a check from this host cannot reproduce.
  bool no_ssh_check = false;
  std::optional<std::filesystem::path> code_output;
  std::optional<std::string> user;  // --user: root acting for this account
  // Limits sshd keeps the enrolled key to: a duration as given ("7d",
  // already checked), from= patterns (checked by serve, which knows the
  // server), and a terminal only.
  std::optional<std::string> valid_for;
  std::optional<std::string> from;
  bool restrict = false;
};

struct RequestArgs {
  // Exactly one of the two is set. `code` "-" means standard input; a code
  // read from there or from `code_file` loses one trailing line ending.
  std::optional<std::string> code;
  std::optional<std::filesystem::path> code_file;
  std::filesystem::path public_key;
  std::string device_name = "Ostrel prototype";
};

struct InspectArgs {
  std::string code;
};

struct ExchangeArgs {
  std::filesystem::path socket;
};

// Which sshd, and for whom, list and remove judge the account by.
struct SshdChoice {
  std::optional<uint16_t> ssh_port;
  std::optional<std::filesystem::path> sshd_config;
  std::optional<std::string> user;  // --user: root acting for this account
  bool no_ssh_check = false;
};

// Where `list` and `remove --unused-for` learn when each key was last used.
struct LogArgs {
  bool no_log = false;
  std::optional<std::filesystem::path> source;  // a journal file or folder, or a text log
  uint64_t timeout = 2;                          // seconds
};

struct ListArgs {
  std::optional<std::filesystem::path> authorized_keys;
  bool json = false;
  SshdChoice sshd;
  LogArgs log;
};

struct RemoveArgs {
  std::string selector;  // "SHA256:..." or a recorded device name; empty with unused_for
  std::optional<uint64_t> unused_for;  // seconds: every device key unused so long
  LogArgs log;
  bool expired = false;  // every enrolled line sshd refuses as expired, instead
  bool yes = false;
  bool all = false;
  bool force = false;
  std::optional<std::filesystem::path> authorized_keys;
  SshdChoice sshd;
};

struct Cli {
  // Absent when the command line names no subcommand: that runs `serve` with
  // its defaults.
  std::optional<std::variant<ServeArgs, RequestArgs, InspectArgs, ExchangeArgs, ListArgs, RemoveArgs>> command;
};

// What main prints, and the status it exits with, when the command line asks
// for help or the version, or is refused.
struct CliExit {
  int status;
  std::string out;  // for standard output (help, version)
  std::string err;  // for standard error (usage errors)
};

// "90d" and the like (h, d, w, y: 365 days) in seconds; nullopt when it is
// no such duration or zero.
std::optional<uint64_t> parse_duration(std::string_view text);

// Parses argv (without touching the process); the caller prints and exits on
// CliExit.
std::variant<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

}  // namespace ostlink
