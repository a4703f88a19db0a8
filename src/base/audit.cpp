// Copyright The ostlink authors
// SPDX-License-Identifier: Apache-2.0
#include "base/audit.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <csignal>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "protocol/terminal_text.hpp"

namespace ostlink::audit {
namespace {

using sys::LogLevel;
namespace fs = std::filesystem;

constexpr size_t kMaxCommentColumns = 80;

// The account and the address are shown whole, with any control character
// made visible, as on the terminal.
std::string shown(std::string_view text) { return protocol::visible_controls(text); }

// Free text from outside (a name, a path, an error) sits between double
// quotes; a quote or backslash in it is escaped, so it cannot close its
// quotes and add fields of its own ("file" twice, say).
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Quoted first, so a backslash of the text itself is doubled and a control
// character's spelt-out \xNN never is: a reader tells the two apart.
std::string shown_error(std::string_view text) { return shown(in_quotes(text)); }
std::string shown_path(const fs::path& path) { return shown_error(std::string_view(path.native())); }

std::string device(std::string_view raw_name) {
  return "device " + in_quotes(protocol::device_display_name(raw_name));
}

std::string key(std::string_view algorithm, std::string_view fingerprint) {
  return fmt::format("{} {}", sshd_key_type(algorithm), shown(fingerprint));
}

// The head of a request's line: what, for whom and from where, as sshd's
// "Accepted publickey for USER from ADDR port P" puts it.
std::string head(std::string_view verb, const Request& request, const std::string& account) {
  // Formatted rather than joined: g++ 12 warns falsely (-Wrestrict) on
  // "literal" + std::string&& at -O3.
  std::string out(verb);
  out += request.fingerprint.empty() ? std::string(" a request")
                                     : fmt::format(" {}", key(request.algorithm, request.fingerprint));
  out += fmt::format(" for {}", shown(account));
  if (request.source) out += fmt::format(" from {}", shown(*request.source));
  out += ':';
  if (request.device_name) out += fmt::format(" {},", device(*request.device_name));
  return out;
}

// What the enrolled line limits, or that a line already there was kept.
std::string limits_part(const Request& request, bool already_present) {
  if (request.limits.empty()) return {};
  if (already_present) return fmt::format(", limits not applied ({})", shown(request.limits));
  return fmt::format(", limits: {}", shown(request.limits));
}

}  // namespace

void AuditLog::write(LogLevel level, const std::string& line) const {
  if (sink_) sink_(level, line);
}

void AuditLog::window_opened(const fs::path& file, int64_t until_unix) const {
  const auto until = std::chrono::sys_seconds(std::chrono::seconds(until_unix));
  write(LogLevel::Info, fmt::format("pairing window opened for {}: open until {:%Y-%m-%dT%H:%M:%SZ}, file {}",
                                    shown(account_), until, shown_path(file)));
}

void AuditLog::window_ended(const fs::path& file, std::string_view how) const {
  write(LogLevel::Info, fmt::format("pairing window ended for {}: {}, file {}", shown(account_), shown(how),
                                    shown_path(file)));
}

void AuditLog::enrolled(const Request& request, const fs::path& file, Approver approver,
                        bool already_present) const {
  write(LogLevel::Notice,
        fmt::format("{} {}{}{}, file {}", head("enrolled", request, account_),
                    approver == Approver::YesOption ? "approved by --yes" : "approved at the terminal",
                    already_present ? ", key already present" : "", limits_part(request, already_present),
                    shown_path(file)));
}

void AuditLog::refused(const Request& request, const fs::path& file, std::string_view reason) const {
  write(LogLevel::Notice, fmt::format("{} {}, file {}", head("refused", request, account_), shown(reason),
                                      shown_path(file)));
}

void AuditLog::window_failed(const fs::path& file, std::string_view error) const {
  write(LogLevel::Info, fmt::format("pairing window ended for {}: failed: {}, file {}", shown(account_),
                                    shown_error(error), shown_path(file)));
}

void AuditLog::enroll_failed(const Request& request, const fs::path& file, std::string_view error) const {
  write(LogLevel::Error, fmt::format("{} {}, file {}", head("could not enroll", request, account_),
                                     shown_error(error), shown_path(file)));
}

void AuditLog::refused_peer(uint32_t uid, const fs::path& file) const {
  write(LogLevel::Warning, fmt::format("refused a pairing connection from another user (uid {}) for {}, file {}",
                                       uid, shown(account_), shown_path(file)));
}

void AuditLog::removed(const RemovedKey& removed, const fs::path& file, bool force) const {
  std::string name;
  if (removed.recorded_name) {
    name = device(*removed.recorded_name);
  } else if (auto comment = protocol::terminal_label(removed.comment, kMaxCommentColumns);
             comment.find_first_not_of(' ') != std::string::npos) {
    name = "comment " + in_quotes(comment);
  } else {
    name = "no name";
  }
  write(LogLevel::Notice, fmt::format("removed {} for {}: {}, file {}{}", key(removed.algorithm, removed.fingerprint),
                                      shown(account_), name, shown_path(file), force ? ", with --force" : ""));
}

void AuditLog::swept(size_t count, const fs::path& file) const {
  write(LogLevel::Info, fmt::format("removed {} stale pairing credential{} for {}, file {}", count,
                                    count == 1 ? "" : "s", shown(account_), shown_path(file)));
}

std::string_view sshd_key_type(std::string_view algorithm) {
  // The names sshd's sshkey_type() gives, by the type word of a key line.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kNames{{
      {"ssh-ed25519", "ED25519"},
      {"sk-ssh-ed25519@openssh.com", "ED25519-SK"},
      {"ssh-ed25519-cert-v01@openssh.com", "ED25519-CERT"},
      {"sk-ssh-ed25519-cert-v01@openssh.com", "ED25519-SK-CERT"},
      {"ecdsa-sha2-nistp256", "ECDSA"},
      {"ecdsa-sha2-nistp384", "ECDSA"},
      {"ecdsa-sha2-nistp521", "ECDSA"},
      {"sk-ecdsa-sha2-nistp256@openssh.com", "ECDSA-SK"},
      {"ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa-sha2-nistp384-cert-v01@openssh.com", "ECDSA-CERT"},
      {"ecdsa-sha2-nistp521-cert-v01@openssh.com", "ECDSA-CERT"},
      {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", "ECDSA-SK-CERT"},
      {"ssh-rsa", "RSA"},
      {"rsa-sha2-256", "RSA"},
      {"rsa-sha2-512", "RSA"},
      {"ssh-rsa-cert-v01@openssh.com", "RSA-CERT"},
      {"ssh-dss", "DSA"},
      {"ssh-dss-cert-v01@openssh.com", "DSA-CERT"},
  }};
  for (const auto& [type, name] : kNames) {
    if (type == algorithm) return name;
  }
  return "unknown";
}

std::optional<std::string> source_from_ssh_connection(std::string_view ssh_connection) {
  const auto space = ssh_connection.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  const auto rest = ssh_connection.substr(space + 1);
  const auto port = rest.substr(0, rest.find(' '));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc{} || end != port.data() + port.size() || value > 65535) return std::nullopt;
  return fmt::format("{} port {}", ssh_connection.substr(0, space), value);
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signal {}", signal_number);
  }
}

}  // namespace ostlink::audit
