// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#pragma once
// The command line, declared once: these tables drive CLI11, the stricter
// checks run on top of it, the help and the usage lines, so that what the
// help promises is exactly what the parser accepts.
#include <array>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/utf8.hpp"

namespace ostlink::cli_detail {

// Describes each subcommand as constant data and offers lookups and label builders over it. An
// ArgSpec row holds one argument's name, kind and help, and a CommandSpec ties a span of such rows
// to a command name. The help code finds a command by name, walks its rows in table order and
// turns them into usage and help lines, so moving a row moves it on screen. Rows are tied together
// by exact name, as in one_of. The tables have static storage, so pointers and views into them
// stay valid for the whole run.
enum class Kind { Flag, Text, Path, Port, Seconds, Duration, ValidFor };

// Rows are built with designated initializers, which must follow the declaration order of these
// fields. A field left out keeps its default, so a row without .kind is a visible, optional Text
// option.
struct ArgSpec {
  // Options carry their leading dashes here, because lookups compare the whole string.
  std::string_view name;        // "--ssh-port"; for a positional, its value name
  // label() puts this in angle brackets, so an option that takes a value needs it filled: "--ttl
  // <TTL>".
  std::string_view value_name;  // empty for flags
  Kind kind = Kind::Text;
  bool positional = false;
  // A required argument is spelled out in the usage line and does not count towards "[OPTIONS]".
  // Members of a one_of choice stay non-required, or the usage line would print them twice.
  bool required = false;
  // Keeps the argument out of the help rows and out of the "[OPTIONS]" test; a hidden argument
  // that is also required would still show in the usage line.
  bool hidden = false;
  // Help shows this as "[default: 120]". The structs in cli.hpp hold the same defaults as member
  // initializers (ttl, timeout, device_name), so change both together.
  std::string_view default_value;
  // "{public_ip_url}" is replaced when help is rendered, and only its first occurrence in each
  // text. An empty help with no default prints the argument alone on its line.
  std::string_view help;
};

// `args` is a view, so it must point at an array that outlives the spec, as the static tables here
// do.
struct CommandSpec {
  std::string_view name;
  std::string_view about;
  bool hidden = false;
  std::span<const ArgSpec> args;
  // Two options of which exactly one must be given (both empty: none).
  std::array<std::string_view, 3> one_of{};
};

inline constexpr std::string_view kAbout = "Direct, QR-based SSH public-key enrollment prototype for Ostrel";

// --ssh-port has no default_value: ServeArgs keeps the port optional, so an omitted port can be
// told from an explicit 22.
inline constexpr ArgSpec kServeArgs[] = {
    {.name = "--advertise-host", .value_name = "ADVERTISE_HOST",
     .help = "SSH hostname or address Ostrel should use. Without this, a menu is shown; only its Public "
             "entry asks {public_ip_url} (with curl) for this host's address"},
    {.name = "--public-ip", .kind = Kind::Flag,
     .help = "Advertise this host's public address as {public_ip_url} reports it (asked with curl), "
             "without the menu"},
    {.name = "--ssh-port", .value_name = "SSH_PORT", .kind = Kind::Port,
     .help = "Port of the existing SSH service to advertise, 1 to 65535. Defaults to 22 (the menu asks)"},
    {.name = "--ssh-user", .value_name = "SSH_USER",
     .help = "SSH account to pair. It must be the current local user"},
    {.name = "--ssh-fingerprint", .value_name = "SSH_FINGERPRINT",
     .help = "The host key's fingerprint (SHA256:...), instead of asking the server with ssh-keyscan"},
    {.name = "--ttl", .value_name = "TTL", .kind = Kind::Seconds, .default_value = "120",
     .help = "How long the pairing code is valid, in seconds, 1 to 600"},
    {.name = "--authorized-keys", .value_name = "AUTHORIZED_KEYS", .kind = Kind::Path,
     .help = "File to add the key to instead of ~/.ssh/authorized_keys"},
    {.name = "--valid-for", .value_name = "DURATION", .kind = Kind::ValidFor,
     .help = "Let sshd take the key only this long from the approval: 30m, 12h, 7d, at most 365d"},
    {.name = "--from", .value_name = "PATTERNS",
     .help = "Let the key log in only from these addresses (sshd's from= patterns: 192.0.2.0/24,!192.0.2.9)"},
    {.name = "--restrict", .kind = Kind::Flag,
     .help = "Give the key a terminal and nothing else: no forwarding, agent, X11 or ~/.ssh/rc"},
    {.name = "--yes", .kind = Kind::Flag, .hidden = true,
     .help = "Skip the terminal approval prompt. Intended only for automated tests"},
    {.name = "--print-code", .kind = Kind::Flag,
     .help = "Print the pairing envelope as text in addition to the QR"},
    {.name = "--no-ssh-check", .kind = Kind::Flag,
     .help = "Do not ask sshd whether it accepts the pairing key before showing the code"},
    {.name = "--code-output", .value_name = "CODE_OUTPUT", .kind = Kind::Path, .hidden = true,
     .help = "Write the pairing envelope to a new mode-0600 file. Intended for tests"},
    {.name = "--user", .value_name = "USER",
     .help = "As root: pair this account, every file read and written as that account"},
};
// Only --public-key is marked required; the choice between the two code options is stated in
// kCommands. The usage line becomes "request [OPTIONS] <--code <CODE>|--code-file <CODE_FILE>>
// --public-key <PUBLIC_KEY>".
inline constexpr ArgSpec kRequestArgs[] = {
    {.name = "--code", .value_name = "CODE",
     // The code holds spaces and '$'; from standard input it also stays out
     // of the process list.
     .help = "Pairing code from the host, in 'single quotes'; - reads stdin"},
    {.name = "--code-file", .value_name = "CODE_FILE", .kind = Kind::Path,
     .help = "Read the pairing code from this file instead"},
    {.name = "--public-key", .value_name = "PUBLIC_KEY", .kind = Kind::Path, .required = true,
     .help = "OpenSSH public-key file to enroll"},
    {.name = "--device-name", .value_name = "DEVICE_NAME", .default_value = "Ostrel prototype",
     .help = "Name the host user is shown and that is recorded with the key"},
};
// With no optional row, the usage line is just "inspect <CODE>", without "[OPTIONS]".
inline constexpr ArgSpec kInspectArgs[] = {
    {.name = "CODE", .value_name = "CODE", .positional = true, .required = true,
     .help = "A pairing code (OL4:...), in 'single quotes'"},
};
inline constexpr ArgSpec kExchangeArgs[] = {
    {.name = "--socket", .value_name = "SOCKET", .kind = Kind::Path, .required = true},
};
// Several rows are repeated in kRemoveArgs with their own help texts, so a change to a shared
// option has to be made in both tables.
inline constexpr ArgSpec kListArgs[] = {
    {.name = "--authorized-keys", .value_name = "AUTHORIZED_KEYS", .kind = Kind::Path,
     .help = "File to read instead of ~/.ssh/authorized_keys"},
    {.name = "--json", .kind = Kind::Flag, .help = "Print a JSON array instead of the table"},
    {.name = "--ssh-port", .value_name = "SSH_PORT", .kind = Kind::Port,
     .help = "Port of the sshd to judge by and ask (default: this SSH session's, else the configured one)"},
    {.name = "--sshd-config", .value_name = "SSHD_CONFIG", .kind = Kind::Path,
     .help = "sshd_config of that sshd, instead of /etc/ssh/sshd_config"},
    {.name = "--user", .value_name = "USER",
     .help = "As root: act for this account, every file read and written as that account"},
    {.name = "--no-ssh-check", .kind = Kind::Flag,
     .help = "Do not ask sshd which keys it admits"},
    {.name = "--no-log", .kind = Kind::Flag, .help = "Do not read sshd's log for when each key was last used"},
    {.name = "--log-source", .value_name = "LOG_SOURCE", .kind = Kind::Path,
     .help = "Read sshd's log from this journal file or folder, or this text log and its rotated files"},
    {.name = "--log-timeout", .value_name = "SECONDS", .kind = Kind::Seconds, .default_value = "2",
     .help = "Read the log for at most so long, 1 to 600 seconds"},
};
// SELECTOR is not marked required because --unused-for or --expired can take its place.
inline constexpr ArgSpec kRemoveArgs[] = {
    {.name = "SELECTOR", .value_name = "SELECTOR", .positional = true,
     .help = "A fingerprint (SHA256:...) or a recorded device name"},
    {.name = "--unused-for", .value_name = "DURATION", .kind = Kind::Duration,
     .help = "Remove every device key not used for so long (e.g. 90d; h, d, w or y), as sshd's log tells"},
    {.name = "--expired", .kind = Kind::Flag,
     .help = "Remove the enrolled lines whose expiry time has passed"},
    {.name = "--yes", .kind = Kind::Flag, .help = "Remove without asking"},
    {.name = "--all", .kind = Kind::Flag, .help = "Remove every key the selector matches"},
    {.name = "--force", .kind = Kind::Flag,
     .help = "Allow removing the last usable key inside an SSH session"},
    {.name = "--authorized-keys", .value_name = "AUTHORIZED_KEYS", .kind = Kind::Path,
     .help = "File to change instead of ~/.ssh/authorized_keys"},
    {.name = "--ssh-port", .value_name = "SSH_PORT", .kind = Kind::Port,
     .help = "Port of the sshd to judge by and ask (default: this SSH session's, else the configured one)"},
    {.name = "--sshd-config", .value_name = "SSHD_CONFIG", .kind = Kind::Path,
     .help = "sshd_config of that sshd, instead of /etc/ssh/sshd_config"},
    {.name = "--user", .value_name = "USER",
     .help = "As root: act for this account, every file read and written as that account"},
    {.name = "--no-ssh-check", .kind = Kind::Flag,
     .help = "Do not ask sshd which keys it admits"},
    {.name = "--log-source", .value_name = "LOG_SOURCE", .kind = Kind::Path,
     .help = "With --unused-for: read sshd's log from this journal file or folder, or this text log"},
    {.name = "--log-timeout", .value_name = "SECONDS", .kind = Kind::Seconds, .default_value = "2",
     .help = "With --unused-for: read the log for at most so long, 1 to 600 seconds"},
};
// Kept outside the command tables; help_text appends it to every command's options. Its name
// starts with "-h, ", four characters, which is the indent that long-only options get to line up
// with it.
inline constexpr ArgSpec kHelpArg = {.name = "-h, --help", .kind = Kind::Flag, .help = "Print help"};
// Listed only in the top-level help.
inline constexpr ArgSpec kVersionArg = {.name = "-V, --version", .kind = Kind::Flag, .help = "Print version"};

// The top-level command is the one without a name.
inline constexpr CommandSpec kTop = {.name = "", .about = kAbout};
// The order here is the order of the top-level command list. Each one_of name must equal a row
// name in the same command's args, and the first one decides where the choice appears in the usage
// line.
inline constexpr CommandSpec kCommands[] = {
    {.name = "serve", .about = "Prepare a one-shot SSH pairing credential and display its QR code",
     .args = kServeArgs},
    {.name = "request", .about = "Development client: submit a public key using a copied pairing code",
     .args = kRequestArgs, .one_of = {"--code", "--code-file"}},
    {.name = "inspect", .about = "Decode and print a copied pairing code", .args = kInspectArgs},
    {.name = "list", .about = "List the keys in authorized_keys and the devices ostlink enrolled",
     .args = kListArgs},
    {.name = "remove", .about = "Remove a key from authorized_keys by fingerprint or device name",
     .args = kRemoveArgs, .one_of = {"SELECTOR", "--unused-for", "--expired"}},
    {.name = "exchange", .about = "Relay a forced SSH command to the local approval process",
     .hidden = true, .args = kExchangeArgs},
};

// Matches the whole name, so abbreviations are not found, while hidden commands are. kTop is not
// in the table, so an empty name gives nullptr.
inline const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Arguments are echoed back in messages; bytes that are not UTF-8 must not
// reach the terminal as they are.
inline std::string shown(std::string_view arg) { return protocol::utf8_lossy(arg); }

inline std::string label(const ArgSpec& arg) {
  // Tested before the kind, since a positional has the default Text kind and would otherwise come
  // out as "CODE <CODE>".
  if (arg.positional) return fmt::format("<{}>", arg.value_name);
  if (arg.kind == Kind::Flag) return std::string(arg.name);
  return fmt::format("{} <{}>", arg.name, arg.value_name);
}

// Searches only the command's own rows: the help and version flags are never found, and kTop,
// having no rows, always gives nullptr.
inline const ArgSpec* find_arg(const CommandSpec& command, std::string_view name) {
  for (const auto& arg : command.args) {
    if (arg.name == name) return &arg;
  }
  return nullptr;
}

// "<--code <CODE>|--code-file <CODE_FILE>>", or empty when the command has no
// such choice. A positional stands by its value name alone:
// "<SELECTOR|--unused-for <DURATION>|--expired>".
inline std::string one_of_label(const CommandSpec& command) {
  // The first slot alone tells whether there is a choice, so one_of must be filled from the front.
  if (command.one_of[0].empty()) return {};
  std::string out;
  for (std::string_view name : command.one_of) {
    // A choice of two, as in request, leaves the third slot empty.
    if (name.empty()) continue;
    // Dereferenced without a test, which relies on every one_of name having a row in this command.
    const ArgSpec& arg = *find_arg(command, name);
    // For remove, `out` grows from "SELECTOR" to "SELECTOR|--unused-for <DURATION>" and then gains
    // "|--expired". label() would put a second pair of brackets around the positional.
    out += (out.empty() ? "" : "|") + (arg.positional ? std::string(arg.value_name) : label(arg));
  }
  return "<" + out + ">";
}

}  // namespace ostlink::cli_detail
